// The shadow group record of /etc/gshadow (name:password:admins:members),
// its line parser and writer, and a plain sequential reader of the file.
#pragma once

#include <cstdio>
#include <string_view>

#include "quillet/arena.h"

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

// The same for a line without its newline, cut into the record's strings
// where it stands: text[size] must be writable too.
gshadow_entry* gs_parse_in_place(char* text, size_t size);

// The same again, but the record and its name lists are a new block of the
// arena (the strings stay in the text); null with errno ENOMEM when the
// arena runs out too.
gshadow_entry* gs_parse_into(char* text, size_t size, arena* in);

// Writes the record as one line with its newline: 0, or -1 on failure.  A
// record with no stream or no name, a colon or newline in a field, or a
// comma in a listed name is refused with EINVAL and nothing is written.  A
// line that would end in a backslash gets fx_line_guard before its newline.
int gs_write_record(const gshadow_entry* record, FILE* stream);

// The sequential reader of the shadow group file.  Its records live in the
// parser's storage; a line that does not parse ends a scan.
void gs_open_stream();
void gs_close_stream();
gshadow_entry* gs_read_from(FILE* stream);
gshadow_entry* gs_read_next();
gshadow_entry* gs_find(const char* name);
