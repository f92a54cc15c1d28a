// The shadow group record of /etc/gshadow (name:password:admins:members),
// its line parser and writer, and a plain sequential reader of the file.
#pragma once

#include <cstdio>
#include <string_view>

struct gshadow_entry {
    char* name;
    char* passwd;
    char** admins;   // null-terminated
    char** members;  // null-terminated
};

// Each name list of a parsed record holds at most this many names; the
// names beyond are left out of the record (the line itself is kept whole by
// the database).  The password, which is all that the command carries over,
// always survives.
inline constexpr size_t gs_max_names = 1024;

// The record that the text describes, in storage of this module that the
// next call overwrites; null when the text does not hold exactly four fields.
// The text ends at its first NUL byte.
gshadow_entry* gs_parse_line(std::string_view text);

// Writes the record as one line with its newline: 0, or -1 on failure.
int gs_write_record(const gshadow_entry* record, FILE* stream);

// The sequential reader of the shadow group file.  Its records live in the
// parser's storage; a line that does not parse ends a scan.
void gs_open_stream();
void gs_close_stream();
gshadow_entry* gs_read_from(FILE* stream);
gshadow_entry* gs_read_next();
gshadow_entry* gs_find(const char* name);
