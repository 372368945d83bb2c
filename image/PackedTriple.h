#pragma once

// A pixel's three bytes packed as byte0 | byte1 << 8 | byte2 << 16, for
// lookup tables whose entries are copied straight into a record.

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BUMPNORM_HAS_X86_VECTORS 1
#endif

namespace bumpnorm {

// Stores the three bytes.
inline void storeTriple(std::uint8_t* out, std::uint32_t packed) {
    out[0] = static_cast<std::uint8_t>(packed);
    out[1] = static_cast<std::uint8_t>(packed >> 8);
    out[2] = static_cast<std::uint8_t>(packed >> 16);
}

// The same, as one 4-byte store where the byte order allows it: the fourth
// byte, the next pixel's first, must be written afterwards.
inline void storeTripleOverNext(std::uint8_t* out, std::uint32_t packed) {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        std::memcpy(out, &packed, 4);
    } else {
        storeTriple(out, packed);
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Whether the processor has byte shuffles.
inline bool hasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Whether the processor has the 256-bit integer instructions (gathers among
// them) that the functions below and their callers use.
inline bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Eight packed triples from a table: table[indices[i]] for each lane.
__attribute__((target("avx2"))) inline __m256i gatherTriples(const std::uint32_t* table, __m256i indices) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), indices, 4);
}

// Stores eight packed triples as 24 consecutive bytes with one 32-byte
// store: the 8 bytes after them, the next pixels', must be written
// afterwards.
__attribute__((target("avx2"))) inline void storeEightTriplesOverNext(std::uint8_t* out, __m256i packed) {
    const __m256i packWithinLanes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                                     0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i triples = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, packWithinLanes), joinLanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), triples);
}

// A run of eight-pixel steps with storeEightTriplesOverNext must stop this
// many pixels before the end of a row, so that its last store stays inside
// the row and later stores overwrite the spare bytes.
constexpr std::size_t kEightTriplesRoom = 11;
#endif

}  // namespace bumpnorm
