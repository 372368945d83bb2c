#pragma once

// A pixel's three bytes packed as byte0 | byte1 << 8 | byte2 << 16, for
// lookup tables whose entries are copied straight into a record.

#include <cstddef>
#include <cstdint>
#include <cstring>

// x86-64 processors all have SSE2; later instruction sets are looked up at
// run time.
#if defined(__x86_64__)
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

// Whether the processor has the 256-bit vector instructions.
inline bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Each byte of a row three times over: grey samples, or palette indices that
// name grey entries, as (v, v, v) triples.
inline void tripleBytesScalar(const std::uint8_t* bytes, std::size_t from, std::size_t width, std::uint8_t* out) {
    for (std::size_t x = from; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = bytes[x];
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Sixteen pixels from one load, three shuffles and three stores.
__attribute__((target("ssse3"))) inline void tripleBytesSsse3(const std::uint8_t* bytes, std::size_t width,
                                                              std::uint8_t* out) {
    const __m128i first = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i second = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i third = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + x));
        auto* to = reinterpret_cast<__m128i*>(out + 3 * x);
        _mm_storeu_si128(to, _mm_shuffle_epi8(sixteen, first));
        _mm_storeu_si128(to + 1, _mm_shuffle_epi8(sixteen, second));
        _mm_storeu_si128(to + 2, _mm_shuffle_epi8(sixteen, third));
    }
    tripleBytesScalar(bytes, x, width, out);
}
#endif

inline void tripleBytes(const std::uint8_t* bytes, std::size_t width, std::uint8_t* out) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (hasSsse3()) return tripleBytesSsse3(bytes, width, out);
#endif
    tripleBytesScalar(bytes, 0, width, out);
}

}  // namespace bumpnorm
