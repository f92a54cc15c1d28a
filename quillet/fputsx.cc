/*
 * Turns raw bytes into logical lines and lines into colon-separated fields, and writes text out.
 * Both readers join a continued line by stepping back over the backslash and newline and placing
 * the next piece there, one inside the input's own memory, the other in a buffer the caller keeps.
 * The parse helpers end a line's text with a zero byte, which the field splitter relies on to
 * stop.
 */
#include "quillet/fputsx.h"

#include <cstdlib>
#include <cstring>

namespace {

// A physical line that ends in a backslash and its newline continues on the
// next one.
bool continues(const char* end, size_t length) {
    // The length is that of the newest piece alone, so a backslash kept from an earlier piece
    // cannot pair with a bare newline after it.
    return length >= 2 && end[-1] == '\n' && end[-2] == '\\';
}

}  // namespace

bool fx_gets(fx_input* input, std::string_view* line) {
    if (input->pos >= input->size) return false;
    char* const start = input->data + input->pos;
    char* write = start;
    size_t pos = input->pos;
    while (pos < input->size) {
        char* piece = input->data + pos;
        size_t rest = input->size - pos;
        auto* newline = static_cast<char*>(memchr(piece, '\n', rest));
        size_t length = newline ? static_cast<size_t>(newline - piece) + 1 : rest;
        if (write != piece) memmove(write, piece, length);
        pos += length;
        write += length;
        if (!continues(write, length)) break;
        // For "ab\", newline, "cd", newline, write steps back from 4 to 2, "cd" moves there from
        // 4, and the line is five bytes while pos reaches 7.
        write -= 2;
    }
    input->pos = pos;
    // Every line holds a byte at least, its newline; nothing is left of
    // backslashes and newlines alone that end the input.
    if (write == start) return false;
    *line = std::string_view(start, static_cast<size_t>(write - start));
    return true;
}

long fx_gets_stream(char** buffer, size_t* capacity, FILE* stream) {
    size_t length = 0;
    bool read_any = false;
    char* piece = nullptr;
    size_t piece_capacity = 0;
    for (;;) {
        ssize_t got = getdelim(&piece, &piece_capacity, '\n', stream);
        if (got <= 0) break;
        read_any = true;
        auto size = static_cast<size_t>(got);
        if (length + size + 1 > *capacity) {
            size_t want = (length + size + 1) * 2;
            auto* grown = static_cast<char*>(realloc(*buffer, want));
            // The caller's buffer and capacity still describe the old block here.
            if (!grown) {
                free(piece);
                return -1;
            }
            *buffer = grown;
            *capacity = want;
        }
        memcpy(*buffer + length, piece, size);
        length += size;
        if (!continues(*buffer + length, size)) break;
        length -= 2;
    }
    free(piece);
    if (!read_any || length == 0) return -1;
    (*buffer)[length] = '\0';
    return static_cast<long>(length);
}

int fx_puts(std::string_view text, FILE* stream) {
    if (text.empty()) return 0;
    return fwrite(text.data(), 1, text.size(), stream) == text.size() ? 0 : EOF;
}

char* fx_parse_copy(std::string_view text, char** buffer, size_t* size) {
    if (const void* nul = memchr(text.data(), '\0', text.size()))
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    if (text.size() + 1 > *size) {
        // The old contents are not needed, so nothing is copied over; text must therefore not lie
        // in *buffer.
        free(*buffer);
        *size = text.size() + 1000;
        *buffer = static_cast<char*>(malloc(*size));
        if (!*buffer) {
            *size = 0;
            return nullptr;
        }
    }
    memcpy(*buffer, text.data(), text.size());
    (*buffer)[text.size()] = '\0';
    if (auto* newline = static_cast<char*>(memrchr(*buffer, '\n', text.size()))) *newline = '\0';
    return *buffer;
}

// The byte at text[size] must be writable and no longer needed.
char* fx_parse_in_place(char* text, size_t size) {
    // A NUL byte inside the text ends it earlier; the one written here ends
    // it at its end otherwise.
    text[size] = '\0';
    return text;
}

// "a:b" gives 2 and leaves the last two entries unset; "a:b:c:d:e" gives 4 with *colon_left true,
// and "e" is in no field.
int fx_split_fields(char* text, char* (&fields)[4], bool* colon_left) {
    int count = 0;
    *colon_left = false;
    while (count < 4) {
        fields[count++] = text;
        char* colon = strchrnul(text, ':');
        if (*colon != ':') break;
        *colon = '\0';
        text = colon + 1;
        *colon_left = count == 4;
    }
    return count;
}
