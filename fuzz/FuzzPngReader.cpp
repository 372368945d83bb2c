// libFuzzer target: arbitrary bytes into readImage, which picks the reader by
// content; the corpus is PNG files, so this mostly drives the PNG reader and
// libspng behind it. Whatever is accepted must be a well-formed record, and
// 8-bit pictures go on through the generator and the BMP writer.

#include <cstdint>
#include <cstdlib>

#include "image/ImageFile.h"
#include "image/bmp/BmpReader.h"
#include "image/bmp/BmpWriter.h"
#include "normalmap/NormalMap.h"

namespace {

// Large enough for every code path, small enough for many runs a second.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 16;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bumpnorm;
    DecodeOptions options;
    options.maxPixels = kFuzzMaxPixels;
    options.keepAlpha = size % 2 == 1;  // both record layouts
    MemorySource source(data, size);
    Image heightmap;
    Error error;
    if (!readImage(source, heightmap, error, options)) {
        require(heightmap.empty() && !error.message.empty() && error.message.find('\n') == std::string::npos);
        return 0;
    }
    require(heightmap.width > 0 && heightmap.height > 0 && Image::validBitsPerPixel(heightmap.bitsPerPixel));
    require(static_cast<std::uint64_t>(heightmap.width) * heightmap.height <= kFuzzMaxPixels);
    require(options.keepAlpha || !heightmap.hasAlpha());
    if (heightmap.bitsPerPixel != 24) return 0;
    Image normalMap;
    require(generateNormalMap(heightmap, 2.0, normalMap, {GeneratorOptions::Method::kDirect, 1}));
    const auto file = encodeBmp(normalMap);
    Image back;
    require(decodeBmp(file.data(), file.size(), back, error));
    require(back.width == heightmap.width && back.height == heightmap.height);
    return 0;
}
