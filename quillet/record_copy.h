// Deep copies of records as one heap block each: the record itself, then the
// pointer arrays of its name lists, then all its strings.  One allocation per
// record keeps a database of a million lines small and quick to load and to
// release; the copy is released with a single free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

struct record_layout {
    size_t pointers = 0;  // entries of all name lists, terminating nulls included
    size_t chars = 0;     // bytes of all strings, terminating zeros included
};

inline void layout_string(record_layout* layout, const char* text) {
    layout->chars += (text ? strlen(text) : 0) + 1;
}

inline void layout_list(record_layout* layout, char* const* list) {
    size_t count = 0;
    if (list)
        for (; list[count]; ++count) layout_string(layout, list[count]);
    layout->pointers += count + 1;
}

struct record_filler {
    char** pointers;
    char* chars;
};

// Allocates the block for a record of record_size bytes (a multiple of the
// pointer size) and points the filler behind it; null when memory runs out.
inline void* allocate_record(size_t record_size, const record_layout& layout, record_filler* filler) {
    char* block = static_cast<char*>(malloc(record_size + layout.pointers * sizeof(char*) + layout.chars));
    if (!block) return nullptr;
    filler->pointers = reinterpret_cast<char**>(block + record_size);
    filler->chars = reinterpret_cast<char*>(filler->pointers + layout.pointers);
    return block;
}

inline char* fill_string(record_filler* filler, const char* text) {
    size_t size = (text ? strlen(text) : 0) + 1;
    char* copy = filler->chars;
    if (text) memcpy(copy, text, size);
    else copy[0] = '\0';
    filler->chars += size;
    return copy;
}

inline char** fill_list(record_filler* filler, char* const* list) {
    char** copy = filler->pointers;
    size_t count = 0;
    if (list)
        for (; list[count]; ++count) copy[count] = fill_string(filler, list[count]);
    copy[count] = nullptr;
    filler->pointers += count + 1;
    return copy;
}
