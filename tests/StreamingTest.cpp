// The streaming run to PNG against the whole-picture path: decode the
// heightmap whole, take its heights, generate the normal map pixel by pixel,
// write it with writePng. Both must give the same file, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "formats/ImageFile.h"
#include "formats/png/PngReader.h"
#include "formats/png/PngWriter.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"
#include "pipeline/Convert.h"
#include "pipeline/Plan.h"

namespace bumpnorm::testing {
namespace {

class CollectSink final : public ByteSink {
public:
    bool write(const ConstBytes* parts, std::size_t count, Error&) override {
        for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), parts[i].data, parts[i].data + parts[i].size);
        return true;
    }
    Bytes bytes;
};

// Heights with slopes, ridges and noise in every direction, so that each
// neighbour (and each edge rule) shows in the normals.
std::uint32_t heightAt(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t v = x * 2654435761u ^ (y + seed) * 40503u;
    v ^= v >> 13;
    return (x * 7 + y * 3 + (v & 0x3F)) * 977u + (v >> 7);
}

// A grey PNG (or grey and alpha: colour type 4) of width x height and 8 or
// 16 bits per sample.
Bytes heightmapPng(std::uint32_t width, std::uint32_t height, std::uint8_t bits, std::uint8_t colourType) {
    PngFixture png;
    png.width = width;
    png.height = height;
    png.bitDepth = bits;
    png.colourType = colourType;
    png.idatChunks = 3;
    const int samples = colourType == 4 ? 2 : colourType == 2 ? 3 : colourType == 6 ? 4 : 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        Bytes row;
        for (std::uint32_t x = 0; x < width; ++x)
            for (int s = 0; s < samples; ++s) {
                const std::uint32_t v = heightAt(x, y, 11u * static_cast<std::uint32_t>(s));
                if (bits == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
                row.push_back(static_cast<std::uint8_t>(v));
            }
        png.rows.push_back(row);
    }
    return buildPng(png);
}

Bytes wholePictureFile(const Bytes& heightmap, const Plan& settings, const PngWriteOptions& png) {
    Image picture;
    Error error;
    DecodeOptions decode;
    decode.keepAlpha = needsAlpha(settings.height);
    MemorySource source(heightmap.data(), heightmap.size());
    EXPECT_TRUE(readImage(source, picture, error, decode)) << error.message;
    HeightPlane heights;
    EXPECT_TRUE(selectHeights(picture, settings.height, settings.invert, heights, error)) << error.message;
    Image normalMap;
    EXPECT_TRUE(generateNormalMapReference(heights.view(), settings.normal, normalMap));
    PngWriteOptions single = png;
    single.threads = 1;
    return encodePng(normalMap, single);
}

// The heightmap through the conversion's one path into a PNG band sink.
bool streamedFile(const Bytes& heightmap, const Plan& settings, const PngWriteOptions& png, Bytes& file,
                  Blame& blame, Error& error) {
    MemorySource source(heightmap.data(), heightmap.size());
    std::unique_ptr<HeightRows> rows;
    blame = Blame::kHeightmap;
    if (!openHeightRows(source, settings.decodeFor("-"), true, rows, error)) return false;
    PngBandSink bands(png, settings.threads);
    if (!convertRows(*rows, bands, settings, error, blame)) return false;
    CollectSink sink;
    if (!bands.encoded()->finish(sink, error)) return false;
    file = std::move(sink.bytes);
    return true;
}

// Streams the heightmap and expects the given file.
void expectStreamedFile(const Bytes& heightmap, const Plan& settings, const PngWriteOptions& png,
                        const Bytes& expected) {
    Bytes file;
    Blame fault;
    Error error;
    ASSERT_TRUE(streamedFile(heightmap, settings, png, file, fault, error)) << error.message;
    EXPECT_TRUE(file == expected);
}

struct StreamCase {
    const char* name;
    std::uint32_t width, height;
    std::uint8_t bits, colourType;
    std::int32_t bandRows;  // 0: the writer's own choice
    EdgeMode edges;
    SlopeKernel kernel;
    int depth;
    bool alphaHeight;
    HeightSource channel;
    bool invert;
    PngFilter filter;
};

TEST(Streaming, SameFileAsTheWholePicturePathForEveryThreadCount) {
    using E = EdgeMode;
    using K = SlopeKernel;
    using F = PngFilter;
    const HeightSource red = HeightSource::kRed, alpha = HeightSource::kAlpha;
    const HeightSource green = HeightSource::kGreen, largest = HeightSource::kMax;
    const StreamCase cases[] = {
        {"1x1 wrap", 1, 1, 8, 0, 0, E::kWrap, K::kCentral, 8, false, red, false, F::kNone},
        {"1x1 clamp, 16-bit", 1, 1, 16, 0, 0, E::kClamp, K::kSobel, 16, false, red, false, F::kNone},
        {"one row", 40, 1, 8, 0, 3, E::kWrap, K::kScharr, 8, false, red, false, F::kNone},
        {"one column", 1, 37, 8, 0, 4, E::kWrap, K::kSobel, 8, false, red, false, F::kNone},
        {"bands not dividing the height, wrap", 53, 29, 8, 0, 4, E::kWrap, K::kCentral, 8, false, red, false, F::kNone},
        {"bands not dividing the height, clamp", 53, 29, 8, 0, 4, E::kClamp, K::kScharr, 8, false, red, true, F::kNone},
        {"two rows, one-row bands", 9, 2, 8, 0, 1, E::kWrap, K::kSobel, 8, false, red, false, F::kNone},
        {"16-bit heights, 16-bit output", 31, 23, 16, 0, 3, E::kWrap, K::kSobel, 16, false, red, false, F::kNone},
        {"16-bit heights, 8-bit output", 31, 23, 16, 0, 5, E::kClamp, K::kCentral, 8, false, red, true, F::kNone},
        {"height from alpha, kept as alpha", 27, 19, 8, 4, 5, E::kWrap, K::kCentral, 16, true, alpha, true, F::kNone},
        {"16-bit alpha heights", 27, 19, 16, 4, 6, E::kClamp, K::kScharr, 8, true, alpha, false, F::kNone},
        {"grey, green heights", 21, 13, 8, 0, 3, E::kWrap, K::kSobel, 8, false, green, false, F::kNone},
        {"16-bit grey, largest heights inverted", 21, 13, 16, 0, 4, E::kClamp, K::kCentral, 16, false, largest, true,
         F::kNone},
        {"RGB, green heights", 21, 13, 8, 2, 3, E::kWrap, K::kSobel, 8, false, green, false, F::kNone},
        {"Up filter, one-row bands", 17, 9, 8, 0, 1, E::kWrap, K::kSobel, 8, false, red, false, F::kUp},
        {"Paeth filter, clamp", 17, 11, 16, 0, 2, E::kClamp, K::kCentral, 16, true, red, false, F::kPaeth},
        {"writer's own bands, ISA-L", 1400, 400, 16, 0, 0, E::kWrap, K::kSobel, 16, false, red, false, F::kNone},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes heightmap = heightmapPng(c.width, c.height, c.bits, c.colourType);
        Plan settings;
        settings.normal.bumpiness = 3.5;
        settings.normal.edges = c.edges;
        settings.normal.kernel = c.kernel;
        settings.normal.depth = c.depth;
        settings.normal.alphaHeight = c.alphaHeight;
        settings.height = c.channel;
        settings.invert = c.invert;
        PngWriteOptions png;
        png.bandRows = c.bandRows;
        png.filter = c.filter;
        const Bytes expected = wholePictureFile(heightmap, settings, png);
        ASSERT_FALSE(expected.empty());
        for (unsigned threads : {1u, 2u, 16u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            settings.threads = threads;
            expectStreamedFile(heightmap, settings, png, expected);
        }
    }
}

TEST(Streaming, BmpHeightmapsGiveTheWholePicturePathsFile) {
    BmpFixture bmp;
    bmp.width = 13;
    bmp.height = 10;
    std::vector<std::vector<Rgb>> rows;
    for (std::uint32_t y = 0; y < 10; ++y) {
        std::vector<Rgb> row;
        for (std::uint32_t x = 0; x < 13; ++x) {
            const std::uint32_t v = heightAt(x, y, 5);
            row.push_back(
                {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)});
        }
        rows.push_back(row);
    }
    bmp.pixelData = storeRows24(rows);
    const Bytes heightmap = bmp.build();
    for (HeightSource channel : {HeightSource::kGreen, HeightSource::kLuma}) {
        Plan settings;
        settings.height = channel;
        PngWriteOptions png;
        png.bandRows = 3;
        expectStreamedFile(heightmap, settings, png, wholePictureFile(heightmap, settings, png));
    }
}

// Interlaced files, palettes, low bit depths and transparency, read by the
// same reader as the whole-picture path.
TEST(Streaming, PngSuitePicturesGiveTheWholePicturePathsFile) {
    const std::string shared = sharedDir();
    if (shared.empty() || !fs::is_directory(fs::path(shared) / "pngsuite"))
        GTEST_SKIP() << "no shared PNG suite beside the project (../shared/pngsuite): skipped; put the PNG suite there to run it";
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(shared) / "pngsuite")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png" || name[0] == 'x') continue;
        SCOPED_TRACE(name);
        const Bytes heightmap = readFile(entry.path().string());
        Plan settings;
        settings.normal.edges = compared % 2 ? EdgeMode::kClamp : EdgeMode::kWrap;
        settings.height = HeightSource::kLuma;
        settings.threads = 3;
        PngWriteOptions png;
        png.bandRows = 5;
        expectStreamedFile(heightmap, settings, png, wholePictureFile(heightmap, settings, png));
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

// Damage anywhere, the part after the image data included, fails the run
// with the reader's own message.
TEST(Streaming, DamagedHeightmapsFailWithTheReadersMessage) {
    const Bytes good = heightmapPng(23, 40, 8, 0);
    const std::vector<ChunkPlace> chunks = chunkPlaces(good);
    const ChunkPlace& lastIdat = chunks[chunks.size() - 2];
    struct Damage {
        const char* name;
        Bytes file;
    };
    std::vector<Damage> damages;
    Bytes crc = good;
    crc[lastIdat.offset + 8 + lastIdat.length] ^= 1;
    damages.push_back({"IDAT CRC", crc});
    Bytes iend = good;
    iend.back() ^= 0x40;
    damages.push_back({"IEND CRC", iend});
    damages.push_back({"cut inside IEND", Bytes(good.begin(), good.end() - 2)});
    damages.push_back({"cut inside the image data", Bytes(good.begin(), good.begin() + 60)});
    Bytes afterImage = good;
    const Bytes gama = pngChunk("gAMA", {0, 0, 0xB1, 0x8F});
    afterImage.insert(afterImage.end() - 12, gama.begin(), gama.end());
    damages.push_back({"gAMA after IDAT", afterImage});

    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Image whole;
        Error expected;
        ASSERT_FALSE(decodePng(d.file.data(), d.file.size(), whole, expected));
        for (unsigned threads : {1u, 4u}) {
            Plan settings;
            settings.threads = threads;
            PngWriteOptions png;
            png.bandRows = 2;
            Bytes file;
            Blame fault = Blame::kOutput;
            Error error;
            EXPECT_FALSE(streamedFile(d.file, settings, png, file, fault, error));
            EXPECT_EQ(fault, Blame::kHeightmap);
            EXPECT_EQ(error.message, expected.message);
        }
    }
}

TEST(Streaming, AlphaHeightsNeedAPictureWithAlpha) {
    Plan settings;
    settings.height = HeightSource::kAlpha;
    Bytes file;
    Blame fault;
    Error error;
    EXPECT_FALSE(streamedFile(heightmapPng(5, 5, 8, 0), settings, {}, file, fault, error));
    EXPECT_EQ(fault, Blame::kHeightmap);
    EXPECT_EQ(error.code, ErrorCode::kNoAlpha);
    EXPECT_EQ(error.message, "the picture stores no alpha to take the height from");
}

// The whole run through the file system: the output is written only once
// the heightmap has been read to its end, so a bad one leaves the old output
// and no temporary file, and a heightmap may be replaced by its own normal map.
TEST(Streaming, RunsToPngFilesLeaveNothingHalfDone) {
    TempDir dir;
    const Bytes good = heightmapPng(64, 48, 8, 0);
    Bytes bad = good;
    bad.back() ^= 1;  // IEND's CRC, after every row
    writeFile(dir.file("good.png"), good);
    writeFile(dir.file("bad.png"), bad);
    const Bytes previous = {'o', 'l', 'd'};
    writeFile(dir.file("out.png"), previous);

    Plan settings;
    settings.format = OutputFormat::kPng;
    Error error;
    EXPECT_FALSE(convertHeightmap(dir.file("bad.png"), dir.file("out.png"), settings, error));
    EXPECT_EQ(error.message, "cannot read heightmap '" + dir.file("bad.png") + "': CRC error in chunk IEND");
    EXPECT_EQ(readFile(dir.file("out.png")), previous);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 3u);

    ASSERT_TRUE(convertHeightmap(dir.file("good.png"), dir.file("out.png"), settings, error))
        << error.message;
    const Bytes expected = wholePictureFile(good, settings, {});
    EXPECT_TRUE(readFile(dir.file("out.png")) == expected);

    ASSERT_TRUE(convertHeightmap(dir.file("good.png"), dir.file("good.png"), settings, error))
        << error.message;
    EXPECT_TRUE(readFile(dir.file("good.png")) == expected);
}

}  // namespace
}  // namespace bumpnorm::testing
