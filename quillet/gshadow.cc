/*
 * Turns lines of four colon-separated fields into records and back, and reads such a file in
 * sequence. The parsing functions differ in whether they cut a private copy or the caller's bytes,
 * and all meet in gs_parse_fields, which fills one shared record and two shared name arrays. Each
 * parse therefore overwrites the previous result, unless gs_parse_into has copied the pointers
 * into an arena block. The sequential reader keeps one stream open between calls and parses
 * through the private copy.
 */
#include "quillet/gshadow.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillet/fputsx.h"
#include "quillet/paths.h"

namespace {

// The line buffer grows to the longest line parsed so far, so no line is
// ever cut short.
char* line_buffer;
size_t line_size;
std::array<char*, gs_max_names + 1> admin_names;
std::array<char*, gs_max_names + 1> member_names;
size_t admin_count, member_count;  // of the last record parsed
gshadow_entry result;

FILE* reader_stream;
char* reader_line;
size_t reader_capacity;

// Cuts the list in place by turning commas into zero bytes: "a,b" gives two names, "a," gives one,
// and ",a" gives an empty name and then "a". The array has one slot more than the limit, so the
// closing null fits even after gs_max_names names.
char** gs_split_list(char* text, std::array<char*, gs_max_names + 1>& names, size_t* count) {
    size_t index = 0;
    while (text && *text && index < gs_max_names) {
        names[index++] = text;
        char* comma = strchrnul(text, ',');
        if (*comma != ',') break;
        *comma = '\0';
        text = comma + 1;
    }
    names[index] = nullptr;
    *count = index;
    return names.data();
}

gshadow_entry* gs_parse_fields(char* line) {
    char* fields[4] = {};
    bool colon_left;
    int count = fx_split_fields(line, fields, &colon_left);
    // Too few fields as in "a:b:c" and a fifth as in "a:b:c:d:e" are both refused before the
    // shared record is touched.
    if (count < 4 || colon_left) return nullptr;

    result.name = fields[0];
    result.passwd = fields[1];
    result.admins = gs_split_list(fields[2], admin_names, &admin_count);
    result.members = gs_split_list(fields[3], member_names, &member_count);
    return &result;
}

}  // namespace

gshadow_entry* gs_parse_line(std::string_view text) {
    char* line = fx_parse_copy(text, &line_buffer, &line_size);
    return line ? gs_parse_fields(line) : nullptr;
}

gshadow_entry* gs_parse_in_place(char* text, size_t size) {
    return gs_parse_fields(fx_parse_in_place(text, size));
}

gshadow_entry* gs_parse_into(char* text, size_t size, arena* in) {
    const gshadow_entry* parsed = gs_parse_in_place(text, size);
    if (!parsed) return nullptr;
    // The counts belong to the parse just made. One is added to each so that the copies below take
    // the closing null along: two admins and three members need room for three and four pointers
    // behind the record.
    size_t admins_size = (admin_count + 1) * sizeof(char*), members_size = (member_count + 1) * sizeof(char*);
    auto* record = static_cast<gshadow_entry*>(arena_alloc(in, sizeof(gshadow_entry) + admins_size + members_size));
    if (!record) return nullptr;
    record->name = parsed->name;
    record->passwd = parsed->passwd;
    record->admins = reinterpret_cast<char**>(record + 1);
    memcpy(record->admins, parsed->admins, admins_size);
    record->members = record->admins + admin_count + 1;
    memcpy(record->members, parsed->members, members_size);
    return record;
}

// A field holding a stop byte would break the line apart: the writer
// refuses it with EINVAL, as the group-record writer does.
int gs_write_record(const gshadow_entry* record, FILE* stream) {
    if (!record || !stream || !record->name) {
        errno = EINVAL;
        return -1;
    }
    auto fits = [](const char* text, const char* stops) { return !text || text[strcspn(text, stops)] == '\0'; };
    auto length = [](const char* text) { return text ? strlen(text) : 0; };
    if (!fits(record->name, ":\n") || !fits(record->passwd, ":\n")) {
        errno = EINVAL;
        return -1;
    }
    // Each listed name is counted with one byte for a comma, though the first in a list has none.
    // Of the ten extra bytes at most six are used: three colons, two for the guard and the
    // newline.
    size_t size = length(record->name) + length(record->passwd) + 10;
    for (char* const* list : {record->admins, record->members}) {
        for (size_t i = 0; list && list[i]; ++i) {
            if (!fits(list[i], ":,\n")) {
                errno = EINVAL;
                return -1;
            }
            size += strlen(list[i]) + 1;
        }
    }
    char* line = static_cast<char*>(malloc(size));
    if (!line) return -1;

    char* end = line;
    auto append = [&end](const char* text) {
        if (!text) return;
        size_t n = strlen(text);
        memcpy(end, text, n);
        end += n;
    };
    auto append_list = [&](char* const* list) {
        for (size_t i = 0; list && list[i]; ++i) {
            if (i) *end++ = ',';
            append(list[i]);
        }
    };
    append(record->name);
    *end++ = ':';
    append(record->passwd);
    *end++ = ':';
    append_list(record->admins);
    *end++ = ':';
    // Only this list can leave a backslash at the end of the line; without members the line ends
    // in the colon.
    append_list(record->members);
    // The ten bytes beyond the fields leave room for the separators, the
    // guard and the newline.
    if (fx_needs_line_guard(std::string_view(line, static_cast<size_t>(end - line)))) append(fx_line_guard.data());
    *end++ = '\n';
    int rc = fx_puts(std::string_view(line, static_cast<size_t>(end - line)), stream);
    free(line);
    return rc == EOF ? -1 : 0;
}

// A stream already open is rewound rather than reopened, so a new file put at the path is seen
// only after gs_close_stream.
void gs_open_stream() {
    if (reader_stream) {
        rewind(reader_stream);
        return;
    }
    reader_stream = fopen(gshadow_file_path, "re");
}

void gs_close_stream() {
    if (!reader_stream) return;
    fclose(reader_stream);
    reader_stream = nullptr;
}

gshadow_entry* gs_read_from(FILE* stream) {
    if (!stream) return nullptr;
    long length = fx_gets_stream(&reader_line, &reader_capacity, stream);
    if (length < 0) return nullptr;
    std::string_view text(reader_line, static_cast<size_t>(length));
    if (const void* newline = memchr(text.data(), '\n', text.size()))
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(newline) - text.data()));
    return gs_parse_line(text);
}

gshadow_entry* gs_read_next() {
    if (!reader_stream) gs_open_stream();
    return gs_read_from(reader_stream);
}

// Searches from the start of the file and leaves the stream behind the match, where gs_read_next
// goes on. The next parse overwrites the entry returned.
gshadow_entry* gs_find(const char* name) {
    gs_open_stream();
    while (gshadow_entry* entry = gs_read_next())
        if (strcmp(entry->name, name) == 0) return entry;
    return nullptr;
}
