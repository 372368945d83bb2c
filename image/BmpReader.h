#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "image/ByteSource.h"
#include "image/Image.h"

namespace bumpnorm {

struct DecodeOptions {
    // Pictures with more pixels are refused before anything is allocated. The
    // format's own bound (a 24-bit normal map that fits a BMP file) always holds.
    std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max();
    // 0: as many threads as the picture's size repays. The result never
    // depends on the count.
    unsigned threads = 0;
};

// Decodes a BMP file of any supported storage kind into an empty record of
// red, green, blue triples, top row first.
bool decodeBmp(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});
bool decodeBmp(const std::uint8_t* data, std::size_t size, Image& image, Error& error,
               const DecodeOptions& options = {});

}  // namespace bumpnorm
