// What the engine's modules share behind commonio.h: the storage of an open
// database and the few steps that more than one of them takes.
//
//   commonio.cc        paths and the names derived from them
//   commonio_lock.cc   the lock-file protocol
//   commonio_lines.cc  the list of lines, the name index, and the walk,
//                      look-up and change operations on them
//   commonio_load.cc   opening a file: one read, lines joined and parsed
//   commonio_write.cc  closing it: backup, temporary file, rename
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "quillet/commonio.h"

struct cio_index_slot {
    uint32_t hash;
    cio_line* last;
};

// Everything an open database holds besides its list.  Nothing in it is
// released before the database is closed.
struct cio_storage {
    // The file's bytes as read; the lines' texts lie in them.
    char* bytes;
    struct stat loaded;  // the file as it was read
    // The lines, the copies their records are cut from, the records that
    // updates store, and the index table.
    arena memory;

    // Open addressing with linear probing; a slot holds the last line of the
    // ring of lines that share one name, so the first line in file order is
    // one step away and a line read later is added at the ring's end.
    cio_index_slot* index;
    size_t index_capacity;  // a power of two
    size_t index_count;
    size_t record_lines;  // lines read that hold a record, for sizing the index
    bool index_built;

    // The first line whose name or text begins with "+" or "-", where a new
    // record goes in front; valid only while marker_known is set.
    cio_line* first_marker;
    bool marker_known;
};

// Keeps errno of the failure across the clean-up calls that follow it.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// A name derived from the database's path; a name that does not fit is
// refused (ENAMETOOLONG): cut short it could name the database itself or
// another process's lock attempt.
bool cio_derive_name(char (&out)[cio_path_size], const cio_database* db, const char* suffix);

// Two status records of one file: the same device and inode.
inline bool cio_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name or line that begins with "+" or "-": a marker of the file's
// lookup order, in front of which a new record goes.
inline bool cio_begins_with_marker(std::string_view text) {
    return !text.empty() && (text[0] == '+' || text[0] == '-');
}

// Writes all of data to fd: false on failure, with errno.
bool cio_write_all(int fd, const char* data, size_t size);

// Appends a line read from the file at the list's end.
void cio_append(cio_database* db, cio_line* line);

// Closes the file and releases the storage: every line and record goes.
void cio_release(cio_database* db);
