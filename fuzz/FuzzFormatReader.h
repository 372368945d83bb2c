#pragma once

// What every format's fuzz target checks: a refused file gives one line and
// no picture; an accepted one is a sound record whose normal map can be made.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/ByteSource.h"
#include "formats/DecodeOptions.h"
#include "formats/bmp/BmpWriter.h"
#include "common/Image.h"
#include "normalmap/FloatHeights.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm::fuzzing {

// Large enough for every code path, small enough for many runs a second.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 16;

inline void require(bool condition) {
    if (!condition) std::abort();
}

using Decoder = bool (*)(ByteSource&, Image&, Error&, const DecodeOptions&);

inline int fuzzReader(Decoder decode, const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    DecodeOptions options;
    // The bound the tool reads pictures under when it writes BMP.
    options.acceptSize = acceptSizeForBmpOutput;
    options.maxPixels = kFuzzMaxPixels;
    options.threads = 1;
    options.keepAlpha = size % 2 == 1;
    Image picture;
    Error error;
    if (!decode(source, picture, error, options)) {
        require(picture.empty() && !error.message.empty() && error.message.find('\n') == std::string::npos);
        return 0;
    }
    require(picture.width > 0 && picture.height > 0 && Image::validBitsPerPixel(picture.bitsPerPixel));
    require(static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height) <= kFuzzMaxPixels);
    NormalOptions normal;
    normal.kernel = size % 3 == 0 ? SlopeKernel::kSobel : SlopeKernel::kCentral;
    Image normalMap;
    if (picture.floatSamples()) {
        // Not-a-number heights are refused; any other sample gives a map.
        const bool made = generateFloatNormalMap(picture, HeightSource::kLuma, size % 5 == 0, normal, normalMap, error, 1);
        require(made || !error.message.empty());
        return 0;
    }
    HeightView heights;
    heights.data = picture.row(0);
    heights.width = picture.width;
    heights.height = picture.height;
    heights.rowStride = static_cast<std::ptrdiff_t>(picture.rowBytes());
    heights.sampleStride = static_cast<std::ptrdiff_t>(picture.pixelBytes());
    heights.bitsPerSample = picture.bitsPerSample();
    require(generateNormalMap(heights, normal, normalMap, {GeneratorOptions::Method::kDirect, 1}));
    return 0;
}

}  // namespace bumpnorm::fuzzing
