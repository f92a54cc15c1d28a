// Deep copies of records as one block each: the record itself, then the
// pointer arrays of its name lists, then all its strings.  The block is a
// piece of the database's arena, released with it, or, without an arena, a
// heap block released with a single free.
//
// A copy made in an arena may share fields with a record of the same arena
// (like): a string or list that is the very same pointer as like's is not
// copied again.  An update usually changes one field of a record it got from
// the database, and the arena keeps the replaced record as long as the copy.
//
// A copy may also point at strings of the record it copies instead of
// copying them, where a keeper says they live at least as long as the copy:
// strings that lie in the file bytes of an open database are kept so.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quillet/arena.h"

// Tells a copy which strings it may point at rather than copy.  It must give
// the same answer for a string every time it is asked during one copy: the
// room is measured with one round of questions and filled with another.
struct string_keeper {
    bool (*keeps)(const string_keeper* keeper, const char* text);
};

inline bool kept(const string_keeper* keeper, const char* text) {
    return keeper && text && keeper->keeps(keeper, text);
}

struct record_layout {
    const string_keeper* keeper = nullptr;
    size_t pointers = 0;  // entries of all name lists, terminating nulls included
    size_t chars = 0;     // bytes of all strings, terminating zeros included
};

inline bool shared(const void* field, const void* like_field) { return field && field == like_field; }

inline void layout_string(record_layout* layout, const char* text, const char* like = nullptr) {
    if (shared(text, like) || kept(layout->keeper, text)) return;
    layout->chars += (text ? strlen(text) : 0) + 1;
}

inline void layout_list(record_layout* layout, char* const* list, char* const* like = nullptr) {
    if (shared(list, like)) return;
    size_t count = 0;
    if (list) {
        for (; list[count]; ++count) layout_string(layout, list[count]);
    }
    layout->pointers += count + 1;
}

struct record_filler {
    const string_keeper* keeper;
    char** pointers;
    char* chars;
};

// Allocates the block for a record of record_size bytes (a multiple of the
// pointer size) in the arena, or on the heap when there is none, and points
// the filler behind it; null when memory runs out.  A copy that replaces a
// record of the same arena (like) and needs no room of its own, because
// every list and string is shared with like or kept, is written over like's
// own block instead: a replaced record is no longer valid anyway.
inline void* allocate_record(size_t record_size, const record_layout& layout, record_filler* filler,
                             arena* in, const void* like) {
    if (in && like && layout.pointers == 0 && layout.chars == 0) {
        *filler = record_filler{layout.keeper, nullptr, nullptr};
        return const_cast<void*>(like);
    }
    size_t size = record_size + layout.pointers * sizeof(char*) + layout.chars;
    char* block = static_cast<char*>(in ? arena_alloc(in, size) : malloc(size));
    if (!block) return nullptr;
    filler->keeper = layout.keeper;
    filler->pointers = reinterpret_cast<char**>(block + record_size);
    filler->chars = reinterpret_cast<char*>(filler->pointers + layout.pointers);
    return block;
}

inline char* fill_string(record_filler* filler, const char* text, char* like = nullptr) {
    if (shared(text, like)) return like;
    if (kept(filler->keeper, text)) return const_cast<char*>(text);
    char* copy = filler->chars;
    filler->chars = stpcpy(copy, text ? text : "") + 1;
    return copy;
}

inline char** fill_list(record_filler* filler, char* const* list, char** like = nullptr) {
    if (shared(list, like)) return like;
    char** copy = filler->pointers;
    size_t count = 0;
    if (list) {
        for (; list[count]; ++count) copy[count] = fill_string(filler, list[count]);
    }
    copy[count] = nullptr;
    filler->pointers += count + 1;
    return copy;
}
