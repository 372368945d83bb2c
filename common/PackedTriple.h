#pragma once

// A pixel's three bytes packed as byte0 | byte1 << 8 | byte2 << 16, for
// lookup tables whose entries are copied straight into a record.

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

}  // namespace bumpnorm
