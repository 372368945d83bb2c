// libFuzzer target: arbitrary bytes into the BMP reader; whatever it accepts
// goes through the generator and the writer, and the written file must read
// back as the same picture size.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"
#include "normalmap/NormalMap.h"

namespace {

// Large enough for every code path, small enough for many runs a second. The
// table path of the generator is checked against the direct one by the tests.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 16;

void require(bool condition) {
    if (!condition) std::abort();
}

// Keeping alpha gives the same picture with at most a fourth sample added.
void requireAlphaOnlyAddsASample(const std::uint8_t* data, std::size_t size, bumpnorm::DecodeOptions options,
                                 const bumpnorm::Image& heightmap) {
    using namespace bumpnorm;
    options.keepAlpha = true;
    Image kept;
    Error error;
    require(decodeBmp(data, size, kept, error, options));
    require(kept.width == heightmap.width && kept.height == heightmap.height);
    require(kept.bitsPerPixel == 24 || kept.bitsPerPixel == 32);
    const std::size_t step = kept.pixelBytes();
    for (std::int32_t y = 0; y < kept.height; ++y)
        for (std::size_t x = 0; x < static_cast<std::size_t>(kept.width); ++x)
            require(std::memcmp(kept.row(y) + step * x, heightmap.row(y) + 3 * x, 3) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bumpnorm;
    DecodeOptions options;
    // The bound the tool reads pictures under when it writes BMP.
    options.acceptSize = acceptSizeForBmpOutput;
    options.maxPixels = kFuzzMaxPixels;
    options.threads = 1 + size % 2;  // the threaded paths are fuzzed too
    Image heightmap;
    Error error;
    if (!decodeBmp(data, size, heightmap, error, options)) {
        require(heightmap.empty() && !error.message.empty() && error.message.find('\n') == std::string::npos);
        return 0;
    }
    require(heightmap.width > 0 && heightmap.height > 0 && heightmap.bitsPerPixel == 24);
    requireAlphaOnlyAddsASample(data, size, options, heightmap);
    Image normalMap;
    require(
        generateNormalMap(heightmap, data[size / 2] / 16.0 - 4.0, normalMap, {GeneratorOptions::Method::kDirect, 1}));
    const auto file = encodeBmp(normalMap);
    Image back;
    require(decodeBmp(file.data(), file.size(), back, error));
    require(back.width == heightmap.width && back.height == heightmap.height);
    return 0;
}
