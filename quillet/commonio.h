// The engine for line-oriented account database files.
//
// One cio_database stands for one file; a table of record operations adapts
// the engine to the kind of record the file holds.  The engine locks the file
// with a lock file, reads it once into a doubly linked list of lines, lets
// its caller walk, look up, replace, add and delete records by name, keeping
// its own copy of every record it is given, and on close writes the file
// back through a backup copy, a temporary file and an atomic rename.  Lines
// that nobody changed, records or not, travel along byte for byte; one that
// ends in a backslash is followed by fx_line_guard, so that the next line
// is not joined to it when the file is read again.
//
// Every operation returns 1 for success and 0 for failure with the reason in
// errno, or a record and null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "quillet/arena.h"
#include "quillet/fputsx.h"

struct cio_record_ops {
    // A new deep copy of the record, its strings and name lists included:
    // a piece of the arena, or without one a heap block owned by the
    // caller; null when memory runs out.
    void* (*clone)(const void* record, arena* in);
    // Releases a copy made on the heap by clone.
    void (*destroy)(void* record);
    // The record's name, the key of every look-up.
    const char* (*name_of)(const void* record);
    // The record a line (without its newline) describes, as a new record in
    // the arena whose strings are cut from the text where it stands (its
    // bytes, and the byte behind them, are overwritten); null when the text
    // is no valid record, or with errno ENOMEM when memory runs out.
    void* (*parse_in_place)(char* text, size_t size, arena* in);
    // Writes the record as one line with its newline: 0, or -1 on failure.
    int (*write_record)(const void* record, FILE* stream);
    // The next logical line of the file's contents (its newline included
    // when one was read); false when nothing is left.
    bool (*read_line)(fx_input* input, std::string_view* line);
    // Writes the text and nothing else: 0, or EOF on failure.
    int (*write_text)(std::string_view text, FILE* stream);
};

struct cio_line {
    // The line as read, without its newline (NUL bytes included), in the
    // database's copy of the file's bytes; the record is parsed from a copy
    // of its own, so the text stays as it was read.
    const char* text;
    uint32_t text_size;
    bool has_text : 1;       // false for a record added by cio_update
    bool marker : 1;         // the text begins with "+" or "-"
    bool changed : 1;        // written from its record, not from its text
    bool first_of_name : 1;  // no line before it has a record of its name
    void* record;      // the line's record (in the arena), or null
    cio_line* prev;
    cio_line* next;
    // The lines whose records share this line's name form a ring in file
    // order; the name index points at the ring's last line.
    cio_line* same_name;
};

struct cio_storage;  // the file's bytes, the arena of lines and records, and the name index

inline constexpr size_t cio_path_size = 1024;

struct cio_database {
    char path[cio_path_size] = {};
    const cio_record_ops* ops = nullptr;
    int fd = -1;  // the file opened by cio_open, until cio_close
    cio_line* head = nullptr;
    cio_line* tail = nullptr;
    cio_line* cursor = nullptr;  // null: before the first line
    bool changed = false;
    bool is_open = false;
    bool locked = false;
    bool read_only = false;
    bool use_system_lock = false;
    cio_storage* storage = nullptr;
};

int cio_exists(const char* name);
// Refuses (ENAMETOOLONG, path unchanged) a name of more than 1023 characters.
int cio_set_path(cio_database* db, const char* name);
int cio_lock(cio_database* db);
int cio_lock_once(cio_database* db);
int cio_unlock(cio_database* db);
int cio_open(cio_database* db, int mode);
int cio_close(cio_database* db);
int cio_rewind(cio_database* db);
const void* cio_next(cio_database* db);
const void* cio_locate(cio_database* db, const char* name);
int cio_update(cio_database* db, const void* record);
int cio_remove(cio_database* db, const char* name);
// Takes the line out of the list; the line stays the database's and is
// released with the others when the database is closed.
void cio_unlink_line(cio_database* db, cio_line* line);
