// The logical-line reader and the text writer that both databases use.
//
// A logical line is a physical line together with every following physical
// line that a backslash directly before the newline joins to it; the
// backslash and the newline disappear; what ends the input as nothing but
// such pairs is no line.  Lines are counted in bytes, so NUL
// bytes are ordinary characters, and a line may be of any length.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// A file's contents held in memory and read from front to back.  Joining
// lines moves bytes towards the front of data, so the reader needs data to
// be writable; bytes already returned are never touched again.
struct fx_input {
    char* data;
    size_t size;
    size_t pos;
};

// Sets *line to the next logical line (its newline included when one was
// read) and returns true; false when nothing is left.
bool fx_gets(fx_input* input, std::string_view* line);

// The same from a stream, into *buffer of *capacity bytes (grown with
// realloc as needed; the caller frees it).  Returns the line's length, or -1
// at end of file, on a read error or when memory runs out.
long fx_gets_stream(char** buffer, size_t* capacity, FILE* stream);

// Writes the text and nothing else: 0 on success, EOF on failure.
int fx_puts(std::string_view text, FILE* stream);

// A line whose text ends with a backslash would be joined to the line after
// it when the file is read again.  Its writer puts this pair between the text
// and the newline: the reader joins the pair away, and the line reads back
// as it was written.
inline constexpr std::string_view fx_line_guard = "\\\n";
inline bool fx_needs_line_guard(std::string_view text) { return !text.empty() && text.back() == '\\'; }

// A line's text made ready for a parser that cuts it into fields: copied up
// to its first NUL byte (where the system's own readers of these files stop)
// and cut at its last newline, into *buffer, which grows as needed and never
// shrinks.  Returns the copy, or null when memory runs out.
char* fx_parse_copy(std::string_view text, char** buffer, size_t* size);

// The same for a line without its newline, where it stands: it ends at its
// first NUL byte, or a zero byte is written behind it, at text[size].
char* fx_parse_in_place(char* text, size_t size);

// Cuts the text at colons into at most four fields, ending each with a zero
// byte; the fourth field ends at the next colon.  Returns the number of
// fields; *colon_left tells whether a colon followed the fourth.
int fx_split_fields(char* text, char* (&fields)[4], bool* colon_left);
