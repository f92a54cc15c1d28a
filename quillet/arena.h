// The memory an open database holds its lines and records in.
//
// A database of a million lines would otherwise make millions of small heap
// blocks, each allocated, touched page by page and freed one at a time.  An
// arena hands out pieces of a few large mappings instead, and gives them all
// back at once: nothing in it is released on its own, so a record that is
// replaced or removed keeps its room until the database is closed.
#pragma once

#include <cstddef>

struct arena_chunk;

struct arena {
    arena_chunk* chunks = nullptr;  // newest first
    char* next = nullptr;           // free room of the newest chunk
    char* end = nullptr;
    size_t grow = 0;  // size of the next chunk
};

// size bytes aligned for pointers, zero-filled; null (errno ENOMEM) when
// memory runs out.
void* arena_alloc(arena* a, size_t size);

// Returns every piece to the system; the arena is empty and usable again.
void arena_release(arena* a);
