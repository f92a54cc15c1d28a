#include "quillet/arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "quillet/prefault.h"

#ifdef QUILLET_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

struct arena_chunk {
    arena_chunk* next;
    size_t size;  // of the whole mapping, this header included
};

namespace {

constexpr size_t first_chunk = 64 << 10;
constexpr size_t huge_page = 2 << 20;
constexpr size_t largest_chunk = 8 << 20;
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

// A mapping of size bytes.  Chunks of the largest size start on a huge-page
// boundary and ask for huge pages, so that filling them costs one page fault
// per 2 MiB rather than one per 4 KiB; the kernel may refuse, which changes
// nothing else.  Smaller ones are left to ordinary pages, so that a small
// database does not fill whole huge pages.  A chunk that will be filled is
// also handed to the prefault helpers, which fault it in ahead of its use.
void* map_chunk(size_t size, bool will_be_filled) {
    if (size < largest_chunk) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    size_t padded = size + huge_page;
    void* p = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = round_up(start, huge_page);
    if (aligned > start) munmap(p, aligned - start);
    size_t tail = padded - (aligned - start) - size;
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    if (will_be_filled) prefault(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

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
        if (chunk_size < header + size) chunk_size = round_up(header + size, huge_page);
        // A chunk of one piece is filled by it; an arena that has grown
        // this large will most likely fill its next chunk too.  One said to
        // become large is filled by a thread of its own, which faults its
        // chunks in as it goes; populated ahead, the unused end of its
        // last chunk would be paid for too.
        bool will_be_filled = chunk_size != a->grow || (!a->large && a->mapped >= 2 * largest_chunk);
        void* mapped = map_chunk(chunk_size, will_be_filled);
        if (!mapped) {
            errno = ENOMEM;
            return nullptr;
        }
        auto* chunk = static_cast<arena_chunk*>(mapped);
        chunk->next = a->chunks;
        chunk->size = chunk_size;
        a->chunks = chunk;
        a->mapped += chunk_size;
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

void arena_expect_large(arena* a) {
    if (a->grow < largest_chunk) a->grow = largest_chunk;
    a->large = true;
}

void arena_release(arena* a) {
    while (arena_chunk* chunk = a->chunks) {
        a->chunks = chunk->next;
        size_t size = chunk->size;
        // The addresses may be mapped again for anything else.
        unpoison(chunk, size);
        if (size >= largest_chunk) prefault_forget(chunk, size);
        munmap(chunk, size);
    }
    *a = arena{};
}
