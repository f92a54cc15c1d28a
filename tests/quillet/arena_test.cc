// The arena an open database keeps its lines and records in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "quillet/arena.h"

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

}  // namespace
