// Finding the byte that ends a field of a record line, a machine word at a
// time.
//
// A database of a million lines is cut into some ten million fields, most
// of them a few bytes long: a library search per field costs more in its
// setting up than in its searching.  These searches are inlined and look at
// sixteen bytes per step (a machine word where the vector instructions are
// missing).  They read whole aligned blocks, so they may look at bytes
// before the field and behind the terminating zero byte, but never beyond
// the aligned blocks that hold them, hence never into another page.  Those
// bytes never decide the answer, even when they belong to a neighbouring
// line that another thread is cutting at that moment; the address and thread
// sanitizers are told not to check those reads.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word search assumes little-endian words");

namespace field_scan {

using word = uintptr_t;
// Sanitizers and the optimiser must not take the word reads for reads of a
// char object, nor for reads past one.
using aliased_word = word __attribute__((may_alias));

constexpr word repeat(unsigned char byte) { return static_cast<word>(~word{0}) / 0xFF * byte; }

constexpr word low_bits = repeat(0x7F);

// The high bit of every byte of w that is zero, and no other bit: exact, with
// no carries from one byte into the next, so the bytes before the start of a
// field that share its first word cannot disturb the answer.
inline word zero_bytes(word w) { return ~(((w & low_bits) + low_bits) | w | low_bits); }

}  // namespace field_scan

// The first byte at or after text that is a zero byte or one of the given
// stop bytes (repeat a stop byte to search for fewer).
__attribute__((no_sanitize("address", "thread"))) inline const char* find_field_end(const char* text,
                                                                           unsigned char a,
                                                                           unsigned char b,
                                                                           unsigned char c) {
    const auto address = reinterpret_cast<uintptr_t>(text);
#ifdef __SSE2__
    // Sixteen bytes a step.
    constexpr size_t step = 16;
    const size_t skew = address % step;
    auto block = reinterpret_cast<const __m128i*>(address - skew);
    const __m128i zero = _mm_setzero_si128(), va = _mm_set1_epi8(static_cast<char>(a)),
                  vb = _mm_set1_epi8(static_cast<char>(b)), vc = _mm_set1_epi8(static_cast<char>(c));
    auto hits = [&](__m128i v) {
        __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, va)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, vb), _mm_cmpeq_epi8(v, vc)));
        return static_cast<unsigned>(_mm_movemask_epi8(any));
    };
    // The bytes of the first block that lie before text are masked out.
    unsigned found = hits(_mm_load_si128(block)) & (~0u << skew);
    while (!found) found = hits(_mm_load_si128(++block));
    return reinterpret_cast<const char*>(block) + __builtin_ctz(found);
#else
    using namespace field_scan;
    const word ra = repeat(a), rb = repeat(b), rc = repeat(c);
    auto hits = [&](word w) { return zero_bytes(w) | zero_bytes(w ^ ra) | zero_bytes(w ^ rb) | zero_bytes(w ^ rc); };
    const size_t skew = address % sizeof(word);
    auto block = reinterpret_cast<const aliased_word*>(address - skew);
    word found = hits(*block) & (~word{0} << (skew * CHAR_BIT));
    while (!found) found = hits(*++block);
    return reinterpret_cast<const char*>(block) + __builtin_ctzl(found) / CHAR_BIT;
#endif
}

inline char* find_field_end(char* text, unsigned char a, unsigned char b, unsigned char c) {
    return const_cast<char*>(find_field_end(static_cast<const char*>(text), a, b, c));
}
