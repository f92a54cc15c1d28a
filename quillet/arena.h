// The memory an open database holds its lines and records in.
//
// A database of a million lines would otherwise make millions of small heap
// blocks, each allocated and freed one at a time.  An arena hands out pieces
// of a few large mappings instead, and gives them all back at once: nothing
// in it is released on its own, so a record that is replaced or removed
// keeps its room until the database is closed.
#pragma once

#include <cstddef>

struct arena_chunk;

struct arena {
    arena_chunk* chunks = nullptr;  // newest first
    char* next = nullptr;           // free room of the newest chunk
    char* end = nullptr;
    size_t grow = 0;  // size of the next chunk
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_ARENA_ASAN 1
#endif

// Everything arena_alloc does but handing out room the newest chunk has.
void* arena_alloc_slow(arena* a, size_t size);

// size bytes aligned for pointers, zero-filled; null (errno ENOMEM) when
// memory runs out.  Every line and record of a database is a piece, so the
// step that takes room from the newest chunk is written here, in the
// caller; a new chunk, and every piece under AddressSanitizer, comes from
// arena_alloc_slow.
inline void* arena_alloc(arena* a, size_t requested) {
#ifndef QUILLET_ARENA_ASAN
    constexpr size_t align = alignof(void*);
    size_t size = (requested + align - 1) & ~(align - 1);
    if (size != 0 && size >= requested && size <= static_cast<size_t>(a->end - a->next)) {
        void* piece = a->next;
        a->next += size;
        return piece;
    }
#endif
    return arena_alloc_slow(a, requested);
}

// Returns every piece to the system; the arena is empty and usable again.
void arena_release(arena* a);
