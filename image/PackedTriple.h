#pragma once

// A pixel's three bytes packed as byte0 | byte1 << 8 | byte2 << 16, for
// lookup tables whose entries are copied straight into a record.

#include <cstdint>
#include <cstring>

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

}  // namespace bumpnorm
