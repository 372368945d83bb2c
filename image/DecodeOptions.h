#pragma once

#include <cstdint>
#include <limits>

namespace bumpnorm {

// What every reader takes, whatever the format.
struct DecodeOptions {
    // Pictures with more pixels are refused before anything is allocated. The
    // format's own bound (a 24-bit normal map that fits a BMP file) always holds.
    std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max();
    // 0: as many threads as the picture's size repays. The result never
    // depends on the count.
    unsigned threads = 0;
    // Keep the picture's alpha as a fourth sample (32 or 64 bits per pixel)
    // when the file stores one. Otherwise alpha is dropped and pictures are
    // read as red, green, blue.
    bool keepAlpha = false;
};

}  // namespace bumpnorm
