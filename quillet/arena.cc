#include "quillet/arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#ifdef QUILLET_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

struct arena_chunk {
    arena_chunk* next;
    size_t size;  // of the whole mapping, this header included
};

namespace {

constexpr size_t first_chunk = 64 << 10;
constexpr size_t largest_chunk = 8 << 20;
constexpr size_t page = 4096;
// Pieces hold pointers, integers and text, nothing wider.
constexpr size_t alignment = alignof(void*);

// Under AddressSanitizer the free room of a chunk is poisoned and every piece
// is followed by a poisoned gap, so that a piece's user who runs past its
// end is caught, as with a heap block.
#ifdef QUILLET_ARENA_ASAN
constexpr size_t redzone = 16;
void poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr size_t redzone = 0;
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* arena_alloc_slow(arena* a, size_t requested) {
    if (requested > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = round_up((requested ? requested : 1) + redzone, alignment);
    if (static_cast<size_t>(a->end - a->next) < size) {
        // Chunks double up to the largest size, so a small database stays
        // small; a piece larger than that gets a chunk of its own.
        if (a->grow == 0) a->grow = first_chunk;
        size_t header = round_up(sizeof(arena_chunk), alignment);
        size_t chunk_size = a->grow;
        if (chunk_size < header + size) chunk_size = round_up(header + size, page);
        void* mapped = mmap(nullptr, chunk_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            errno = ENOMEM;
            return nullptr;
        }
        auto* chunk = static_cast<arena_chunk*>(mapped);
        chunk->next = a->chunks;
        chunk->size = chunk_size;
        a->chunks = chunk;
        a->next = static_cast<char*>(mapped) + header;
        a->end = static_cast<char*>(mapped) + chunk_size;
        poison(a->next, static_cast<size_t>(a->end - a->next));
        if (a->grow < largest_chunk) a->grow *= 2;
    }
    // Fresh mappings are zero-filled and no piece is ever handed out twice.
    void* piece = a->next;
    a->next += size;
    unpoison(piece, requested);
    return piece;
}

void arena_release(arena* a) {
    while (arena_chunk* chunk = a->chunks) {
        a->chunks = chunk->next;
        size_t size = chunk->size;
        // The addresses may be mapped again for anything else.
        unpoison(chunk, size);
        munmap(chunk, size);
    }
    *a = arena{};
}
