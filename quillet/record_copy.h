// Deep copies of records as one block each: the record itself, then the
// pointer arrays of its name lists, then all its strings.  The block is a
// piece of the database's arena, released with it, or, without an arena, a
// heap block released with a single free.  The copy is measured first and
// filled afterwards.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quillet/arena.h"

struct record_layout {
    size_t pointers = 0;  // entries of all name lists, terminating nulls included
    size_t chars = 0;     // bytes of all strings, terminating zeros included
};

inline void layout_string(record_layout* layout, const char* text) { layout->chars += (text ? strlen(text) : 0) + 1; }

inline void layout_list(record_layout* layout, char* const* list) {
    size_t count = 0;
    if (list) {
        for (; list[count]; ++count) layout_string(layout, list[count]);
    }
    layout->pointers += count + 1;
}

struct record_filler {
    char** pointers;
    char* chars;
};

// Allocates the block for a record of record_size bytes (a multiple of the
// pointer size) in the arena, or on the heap when there is none, and points
// the filler behind it; null when memory runs out.
inline void* allocate_record(size_t record_size, const record_layout& layout, record_filler* filler, arena* in) {
    size_t size = record_size + layout.pointers * sizeof(char*) + layout.chars;
    char* block = static_cast<char*>(in ? arena_alloc(in, size) : malloc(size));
    if (!block) return nullptr;
    filler->pointers = reinterpret_cast<char**>(block + record_size);
    filler->chars = reinterpret_cast<char*>(filler->pointers + layout.pointers);
    return block;
}

inline char* fill_string(record_filler* filler, const char* text) {
    char* copy = filler->chars;
    filler->chars = stpcpy(copy, text ? text : "") + 1;
    return copy;
}

inline char** fill_list(record_filler* filler, char* const* list) {
    char** copy = filler->pointers;
    size_t count = 0;
    if (list) {
        for (; list[count]; ++count) copy[count] = fill_string(filler, list[count]);
    }
    copy[count] = nullptr;
    filler->pointers += count + 1;
    return copy;
}
