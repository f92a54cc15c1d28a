// The arena an open database keeps its lines and records in.
#include "quillet/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "quillet/prefault.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#endif

// Pieces of every size, small ones by the thousand and one larger than any
// chunk, come back zero-filled, aligned for pointers and apart from each
// other; a released arena can be used again.
TEST(Arena, PiecesAreZeroedAlignedAndSeparate) {
    arena a;
    for (int round = 0; round < 2; ++round) {
        char* previous = nullptr;
        size_t previous_size = 0;
        for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{24}, size_t{4096}, size_t{20} << 20}) {
            for (int i = 0; i < 1000; ++i) {
                auto* piece = static_cast<char*>(arena_alloc(&a, size));
                ASSERT_NE(piece, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % alignof(void*), 0u);
                for (size_t k = 0; k < size; k += 509) ASSERT_EQ(piece[k], 0);
                if (previous) {
                    EXPECT_TRUE(piece >= previous + previous_size || piece + size <= previous);
                }
                memset(piece, 'x', size);
                previous = piece;
                previous_size = size;
                if (size > 4096) break;
            }
        }
        arena_release(&a);
        EXPECT_EQ(a.chunks, nullptr);
    }
}

#ifdef ARENA_TEST_ASAN
// Under AddressSanitizer a write just past a piece, or into room not handed
// out yet, is caught.
TEST(ArenaDeathTest, OverrunIsCaughtUnderAddressSanitizer) {
    arena a;
    auto* piece = static_cast<volatile char*>(arena_alloc(&a, 13));
    ASSERT_NE(piece, nullptr);
    piece[12] = 'x';
    EXPECT_DEATH(piece[13] = 'x', "AddressSanitizer");
    EXPECT_DEATH(piece[40] = 'x', "AddressSanitizer");
    arena_release(&a);
}
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

bool kernel_populates() {
    void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool can = probe != MAP_FAILED && madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    if (probe != MAP_FAILED) munmap(probe, 4096);
    return can;
}

// Whole pages within [start, start+size) that are resident.
size_t resident_pages(const void* start, size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<uintptr_t>(start) + page - 1) / page * page;
    auto end = (reinterpret_cast<uintptr_t>(start) + size) / page * page;
    if (end <= first) return 0;
    std::vector<unsigned char> present((end - first) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, present.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char p : present) n += p & 1;
    return n;
}

// A piece of a large chunk is faulted in by the helper before anyone touches
// it.
TEST(Prefault, LargeChunksAreFaultedInAheadOfUse) {
    if (!kernel_populates()) GTEST_SKIP() << "this kernel cannot populate a mapping (MADV_POPULATE_WRITE)";
    arena a;
    const size_t size = 64 << 20;
    void* piece = arena_alloc(&a, size);
    ASSERT_NE(piece, nullptr);
    size_t pages = size / static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (resident_pages(piece, size) < pages && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(resident_pages(piece, size), pages);
    arena_release(&a);
}

// Once forgotten, a mapping is never touched again: a new mapping at the
// same addresses stays unpopulated, though the helper was busy with the old
// one when it was forgotten.
TEST(Prefault, AForgottenMappingIsNotTouchedAgain) {
    if (!kernel_populates()) GTEST_SKIP() << "this kernel cannot populate a mapping (MADV_POPULATE_WRITE)";
    const size_t size = 512 << 20;
    for (int round = 0; round < 5; ++round) {
        void* old_mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(old_mapping, MAP_FAILED);
        madvise(old_mapping, size, MADV_NOHUGEPAGE);  // slow to populate
        prefault(old_mapping, size);
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        prefault_forget(old_mapping, size);
        ASSERT_EQ(munmap(old_mapping, size), 0);
        void* fresh = mmap(old_mapping, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        ASSERT_EQ(fresh, old_mapping);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(resident_pages(fresh, size), 0u) << "round " << round;
        munmap(fresh, size);
    }
}

}  // namespace
