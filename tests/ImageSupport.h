#pragma once

// For the tests of the library's insides: the pixels of a picture record.

#include <cstdint>
#include <vector>

#include "common/Image.h"

namespace bumpnorm::testing {

// The record's pixels as a flat byte vector.
inline std::vector<std::uint8_t> pixelBytes(const Image& image) {
    return {image.pixels.get(), image.pixels.get() + image.byteCount()};
}

}  // namespace bumpnorm::testing
