// libFuzzer target: arbitrary bytes into readImage, which picks the reader by
// content; the corpus is PNG files, so this mostly drives the PNG reader and
// libspng behind it. Whatever is accepted must be a well-formed record, and
// 8-bit pictures go on through the generator and the BMP writer. The
// streamed run to PNG reads the same bytes and must agree: it fails where
// readImage fails and otherwise gives writePng's file of the same normal map.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/ImageFile.h"
#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"
#include "formats/png/PngWriter.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"
#include "pipeline/Convert.h"
#include "pipeline/Plan.h"

namespace {

// Large enough for every code path, small enough for many runs a second.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 16;

void require(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The picture size that a file's first chunk declares, or 0 when it is not
// an IHDR; the streamed run has no pixel limit of its own.
std::uint64_t declaredPixels(const std::uint8_t* data, std::size_t size) {
    if (size < 24 || data[12] != 'I' || data[13] != 'H' || data[14] != 'D' || data[15] != 'R') return 0;
    return std::uint64_t{be32(data + 16)} * be32(data + 20);
}

class CollectSink final : public bumpnorm::ByteSink {
public:
    bool write(const bumpnorm::ConstBytes* parts, std::size_t count, bumpnorm::Error&) override {
        for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), parts[i].data, parts[i].data + parts[i].size);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

// Streams the heightmap to PNG with the options the input's size picks;
// checks the outcome against the whole-picture path's.
void checkStreamedRun(const std::uint8_t* data, std::size_t size, const bumpnorm::Image* heightmap) {
    using namespace bumpnorm;
    Plan settings;
    settings.height = size % 3 == 0 ? HeightSource::kLuma : HeightSource::kRed;
    settings.normal.edges = size % 4 < 2 ? EdgeMode::kWrap : EdgeMode::kClamp;
    settings.normal.depth = size % 5 == 0 ? 16 : 8;
    settings.threads = 1 + static_cast<unsigned>(size % 3);
    PngWriteOptions png;
    png.bandRows = 1 + static_cast<std::int32_t>(size % 7);
    MemorySource source(data, size);
    // The same bound as the whole-picture read's.
    DecodeOptions decode = settings.decodeFor("-");
    decode.acceptSize = acceptSizeForBmpOutput;
    std::unique_ptr<HeightRows> rows;
    PngBandSink bands(png, settings.threads);
    Blame blame = Blame::kHeightmap;
    Error error;
    const bool streamed = openHeightRows(source, decode, true, rows, error) &&
                          convertRows(*rows, bands, settings, error, blame);
    require(streamed == (heightmap != nullptr));
    if (!streamed) {
        require(!error.message.empty());
        return;
    }
    CollectSink sink;
    require(bands.encoded()->finish(sink, error));
    HeightPlane heights;
    require(selectHeights(*heightmap, settings.height, settings.invert, heights, error));
    Image normalMap;
    require(generateNormalMap(heights.view(), settings.normal, normalMap));
    png.threads = 1;
    require(sink.bytes == encodePng(normalMap, png));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bumpnorm;
    DecodeOptions options;
    // The bound the tool reads pictures under when it writes BMP.
    options.acceptSize = acceptSizeForBmpOutput;
    options.maxPixels = kFuzzMaxPixels;
    options.keepAlpha = size % 2 == 1;  // both record layouts
    MemorySource source(data, size);
    Image heightmap;
    Error error;
    const std::uint64_t declared = declaredPixels(data, size);
    const bool small = declared != 0 && declared <= kFuzzMaxPixels;
    if (!readImage(source, heightmap, error, options)) {
        require(heightmap.empty() && !error.message.empty() && error.message.find('\n') == std::string::npos);
        if (small && !options.keepAlpha) checkStreamedRun(data, size, nullptr);
        return 0;
    }
    require(heightmap.width > 0 && heightmap.height > 0 && Image::validBitsPerPixel(heightmap.bitsPerPixel));
    require(static_cast<std::uint64_t>(heightmap.width) * heightmap.height <= kFuzzMaxPixels);
    require(options.keepAlpha || !heightmap.hasAlpha());
    if (!options.keepAlpha) checkStreamedRun(data, size, &heightmap);
    if (heightmap.bitsPerPixel != 24) return 0;
    Image normalMap;
    require(generateNormalMap(heightmap, 2.0, normalMap, {GeneratorOptions::Method::kDirect, 1}));
    const auto file = encodeBmp(normalMap);
    Image back;
    require(decodeBmp(file.data(), file.size(), back, error));
    require(back.width == heightmap.width && back.height == heightmap.height);
    return 0;
}
