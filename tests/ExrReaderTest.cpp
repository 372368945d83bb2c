// The EXR reader against the OpenEXR library's own decode: files written by
// the library in each channel layout, compression and storage, each read by
// the reader and by the library's C++ interface, sample for sample; and the
// messages for files whose chunks are damaged.

#include <gtest/gtest.h>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "formats/ImageFile.h"

namespace bumpnorm::testing {
namespace {

struct Channel {
    std::string name;
    Imf::PixelType type;
    bool linear = false;  // B44's perceptually linear half channels
};

struct Layout {
    std::string name;
    std::vector<Channel> channels;
};

// A file to write: its channels, compression, storage and size.
struct ExrFixture {
    Layout layout;
    Imf::Compression compression = Imf::NO_COMPRESSION;
    bool tiled = false;
    int width = 70, height = 40;
    int tileSide = 32;
    Imf::LevelMode levels = Imf::ONE_LEVEL;
    Imf::LineOrder order = Imf::INCREASING_Y;
};

const char* compressionName(Imf::Compression compression) {
    static const char* const names[] = {"none", "RLE", "ZIPS", "ZIP", "PIZ", "PXR24", "B44", "B44A", "DWAA", "DWAB"};
    return compression < Imf::NUM_COMPRESSION_METHODS ? names[compression] : "?";
}

std::string describe(const ExrFixture& fixture) {
    return fixture.layout.name + " " + compressionName(fixture.compression) +
           (fixture.tiled ? " tiled " : " scanlines ") + std::to_string(fixture.width) + "x" +
           std::to_string(fixture.height) + (fixture.levels == Imf::MIPMAP_LEVELS ? " mipmapped" : "") +
           (fixture.order == Imf::DECREASING_Y ? " bottom up"
            : fixture.order == Imf::RANDOM_Y   ? " in random order"
                                               : "");
}

// Smooth samples with detail, negatives and values above 1, so that the lossy
// compressions have something to keep and something to lose.
double sampleAt(int channel, int r, int c) {
    return std::sin(0.21 * c + 0.13 * r + channel) * 0.8 + 0.25 * std::cos(0.7 * c * r * 0.01 + channel) + 0.2 +
           0.01 * ((c * 7 + r * 13 + channel) % 5);
}

// The data window starts at (5, -3), off the origin.
Imath::Box2i windowOf(const ExrFixture& fixture) {
    return Imath::Box2i(Imath::V2i(5, -3), Imath::V2i(5 + fixture.width - 1, -3 + fixture.height - 1));
}

void writeExr(const std::string& path, const ExrFixture& fixture) {
    const Imath::Box2i window = windowOf(fixture);
    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(63, 63)), window);
    header.compression() = fixture.compression;
    header.lineOrder() = fixture.order;
    const std::size_t count = static_cast<std::size_t>(fixture.width) * fixture.height;
    std::vector<std::vector<half>> halves(fixture.layout.channels.size(), std::vector<half>(count));
    std::vector<std::vector<float>> floats(fixture.layout.channels.size(), std::vector<float>(count));
    std::vector<std::vector<std::uint32_t>> uints(fixture.layout.channels.size(), std::vector<std::uint32_t>(count));
    Imf::FrameBuffer frame;
    for (std::size_t k = 0; k < fixture.layout.channels.size(); ++k) {
        const Channel& channel = fixture.layout.channels[k];
        header.channels().insert(channel.name, Imf::Channel(channel.type, 1, 1, channel.linear));
        for (int r = 0; r < fixture.height; ++r)
            for (int c = 0; c < fixture.width; ++c) {
                const double v = sampleAt(static_cast<int>(k), r, c);
                const std::size_t i = static_cast<std::size_t>(r) * fixture.width + c;
                halves[k][i] = half(static_cast<float>(v));
                floats[k][i] = static_cast<float>(v);
                uints[k][i] = static_cast<std::uint32_t>(std::lround(std::fabs(v) * 70000));
            }
        void* data = channel.type == Imf::HALF    ? static_cast<void*>(halves[k].data())
                     : channel.type == Imf::FLOAT ? static_cast<void*>(floats[k].data())
                                                  : static_cast<void*>(uints[k].data());
        const std::size_t bytes = channel.type == Imf::HALF ? 2 : 4;
        frame.insert(channel.name, Imf::Slice::Make(channel.type, data, window, bytes, bytes * fixture.width));
    }
    if (fixture.tiled) {
        header.setTileDescription(Imf::TileDescription(fixture.tileSide, fixture.tileSide, fixture.levels));
        Imf::TiledOutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        // Each smaller level from the top-left corner of the same samples.
        for (int level = 0; level < file.numLevels(); ++level)
            file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
    } else {
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        file.writePixels(fixture.height);
    }
}

// Each channel as the library's C++ interface decodes it, as floats.
std::vector<std::vector<float>> libraryDecode(const std::string& path, const ExrFixture& fixture) {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    EXPECT_EQ(window, windowOf(fixture));
    std::vector<std::vector<float>> planes(
        fixture.layout.channels.size(), std::vector<float>(static_cast<std::size_t>(fixture.width) * fixture.height));
    Imf::FrameBuffer frame;
    for (std::size_t k = 0; k < planes.size(); ++k)
        frame.insert(fixture.layout.channels[k].name,
                     Imf::Slice::Make(Imf::FLOAT, planes[k].data(), window, 4, 4 * std::size_t(fixture.width)));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return planes;
}

// The index in the layout of the channel that slot k of the record comes
// from, or -1 for a slot that reads as 0: red, green and blue from R, G and
// B, or all three from Y when there is Y and no R, or from R alone when there
// is no G and B; alpha from A when it is kept.
int sourceOf(const Layout& layout, int slot, bool keepAlpha) {
    auto find = [&](const char* name) {
        for (std::size_t k = 0; k < layout.channels.size(); ++k)
            if (layout.channels[k].name == name) return static_cast<int>(k);
        return -1;
    };
    const int y = find("Y"), r = find("R"), g = find("G"), b = find("B"), a = find("A");
    if (slot == 3) return keepAlpha ? a : -1;
    if (r < 0) return y;
    if (g < 0 && b < 0) return r;
    return slot == 0 ? r : slot == 1 ? g : b;
}

void expectLibraryDecode(const ExrFixture& fixture, bool keepAlpha) {
    SCOPED_TRACE(describe(fixture) + (keepAlpha ? " with alpha" : ""));
    TempDir dir;
    const std::string path = dir.file("h.exr");
    writeExr(path, fixture);
    const std::vector<std::vector<float>> expected = libraryDecode(path, fixture);
    Image image;
    Error error;
    DecodeOptions options;
    options.keepAlpha = keepAlpha;
    ASSERT_TRUE(readImage(path, image, error, options)) << error.message;
    ASSERT_EQ(image.width, fixture.width);
    ASSERT_EQ(image.height, fixture.height);
    const int slots = image.channels();
    ASSERT_EQ(slots, keepAlpha && sourceOf(fixture.layout, 3, true) >= 0 ? 4 : 3);
    for (int slot = 0; slot < slots; ++slot) {
        const int source = sourceOf(fixture.layout, slot, keepAlpha);
        int differing = 0;
        std::string first;
        for (int r = 0; r < fixture.height; ++r)
            for (int c = 0; c < fixture.width; ++c) {
                float got;
                std::memcpy(&got, image.row(r) + image.pixelBytes() * static_cast<std::size_t>(c) + 4 * slot, 4);
                const float want =
                    source < 0 ? 0.0f : expected[source][static_cast<std::size_t>(r) * fixture.width + c];
                if (std::memcmp(&got, &want, 4) != 0 && differing++ == 0)
                    first = "column " + std::to_string(c) + ", row " + std::to_string(r) + ": " + std::to_string(got) +
                            " for " + std::to_string(want);
            }
        EXPECT_EQ(differing, 0) << "slot " << slot << " differs first at " << first;
    }
}

const std::vector<Imf::Compression> kCompressions = {
    Imf::NO_COMPRESSION,    Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,  Imf::PIZ_COMPRESSION,
    Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};

const Layout kRgbaHalf{"RGBA half", {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}}};
const Layout kRgbzHalf{"RGBZ half", {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::HALF}}};
// Three half channels of which one is passed over.
const Layout kYzaHalf{"YZA half", {{"Y", Imf::HALF}, {"Z", Imf::HALF}, {"A", Imf::HALF}}};

// The most common layout, four half channels, of which the record takes three
// (or four with alpha kept), at every compression.
TEST(ExrLibraryDecode, FourHalfChannelsAtEveryCompression) {
    for (const Layout& layout : {kRgbaHalf, kRgbzHalf, kYzaHalf})
        for (const Imf::Compression compression : kCompressions)
            for (const bool tiled : {false, true})
                for (const bool keepAlpha : {false, true}) expectLibraryDecode({layout, compression, tiled}, keepAlpha);
}

// B44 compresses half channels only and stores float and uint ones as they
// are; a chunk it would not make smaller is stored whole, as are the ones of a
// single row.
TEST(ExrLibraryDecode, B44WithFloatAndUintChannelsAndSingleRows) {
    const std::vector<Layout> layouts = {
        {"RGB float", {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}}},
        {"Y uint", {{"Y", Imf::UINT}}},
        {"RGBA uint", {{"R", Imf::UINT}, {"G", Imf::UINT}, {"B", Imf::UINT}, {"A", Imf::UINT}}},
        {"mixed", {{"R", Imf::HALF, true}, {"G", Imf::FLOAT}, {"B", Imf::UINT}, {"A", Imf::HALF}}},
        {"Y half", {{"Y", Imf::HALF}}},
        kRgbaHalf,
    };
    for (const Imf::Compression compression : {Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION})
        for (const Layout& layout : layouts)
            for (const bool tiled : {false, true}) {
                expectLibraryDecode({layout, compression, tiled}, true);
                // One row, as narrow as one pixel and wider than a tile.
                for (const int width : {1, 6, 37}) expectLibraryDecode({layout, compression, tiled, width, 1}, true);
                // Tiles whose last row of tiles is one pixel high.
                expectLibraryDecode({layout, compression, tiled, 23, 17, 8}, false);
            }
}

// DWA files of each sample type, which OpenEXR's C core cannot decode and
// the C++ library does.
TEST(ExrLibraryDecode, DwaOfEverySampleType) {
    const std::vector<Layout> layouts = {
        {"Y half", {{"Y", Imf::HALF}}},
        {"Y float", {{"Y", Imf::FLOAT}}},
        {"RGB uint", {{"R", Imf::UINT}, {"G", Imf::UINT}, {"B", Imf::UINT}}},
        {"RGBA float", {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::FLOAT}}},
        {"RB mixed", {{"R", Imf::FLOAT}, {"B", Imf::HALF}, {"A", Imf::UINT}}},
        {"RGB and a long name",
         {{"R", Imf::HALF},
          {"G", Imf::HALF},
          {"B", Imf::HALF},
          {"normal.from.a.renderer.with.a.long.name", Imf::HALF}}},
    };
    for (const Imf::Compression compression : {Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION}) {
        for (const Layout& layout : layouts)
            for (const bool tiled : {false, true}) expectLibraryDecode({layout, compression, tiled, 300, 70}, true);
        // Chunks in other orders, and the first level of a mipmapped file.
        expectLibraryDecode({kRgbaHalf, compression, false, 300, 70, 32, Imf::ONE_LEVEL, Imf::DECREASING_Y}, false);
        expectLibraryDecode({kRgbaHalf, compression, true, 300, 70, 32, Imf::ONE_LEVEL, Imf::RANDOM_Y}, false);
        expectLibraryDecode({kRgbaHalf, compression, true, 300, 70, 32, Imf::MIPMAP_LEVELS}, false);
    }
}

// --- Damaged chunks ------------------------------------------------------------

std::uint64_t le64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[at + i];
    return v;
}

void setLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where a single-part scanline file's chunk offset table starts: right after
// the header, where its first entry points past the table's chunks entries.
std::size_t chunkTableAt(const std::vector<std::uint8_t>& bytes, std::size_t chunks) {
    for (std::size_t at = 8; at + 8 <= bytes.size(); ++at)
        if (le64(bytes, at) == at + 8 * chunks) return at;
    ADD_FAILURE() << "no chunk offset table";
    return 0;
}

// How many chunks the first level of a file of fixture has.
std::size_t chunkCount(const ExrFixture& fixture) {
    auto across = [](int size, int step) { return static_cast<std::size_t>((size + step - 1) / step); };
    if (fixture.tiled) return across(fixture.width, fixture.tileSide) * across(fixture.height, fixture.tileSide);
    const int lines = fixture.compression == Imf::NO_COMPRESSION || fixture.compression == Imf::RLE_COMPRESSION ||
                              fixture.compression == Imf::ZIPS_COMPRESSION
                          ? 1
                      : fixture.compression == Imf::ZIP_COMPRESSION || fixture.compression == Imf::PXR24_COMPRESSION
                          ? 16
                      : fixture.compression == Imf::DWAB_COMPRESSION ? 256
                                                                     : 32;
    return across(fixture.height, lines);
}

TEST(ExrDamage, EachFaultOfAChunkIsNamed) {
    struct Case {
        std::string name;
        ExrFixture fixture;
        // Damages the file, given where its chunk table starts and its chunk count.
        std::function<void(std::vector<std::uint8_t>&, std::size_t table, std::size_t chunks)> damage;
        ErrorCode code;
        std::string message;
    };
    const Layout y{"Y half", {{"Y", Imf::HALF}}};
    // The first chunk's data size field, after its row number.
    auto firstSize = [](std::vector<std::uint8_t>& bytes, std::size_t table) {
        return static_cast<std::size_t>(le64(bytes, table)) + 4;
    };
    const std::vector<Case> cases = {
        {"ends inside the chunk table",
         {y, Imf::NO_COMPRESSION, false, 4, 600},
         [](std::vector<std::uint8_t>& bytes, std::size_t table, std::size_t chunks) {
             bytes.resize(table + 8 * chunks / 2);
         },
         ErrorCode::kTruncated,
         "truncated: the file ends inside the EXR chunk offset table"},
        {"empty chunk",
         {y, Imf::ZIP_COMPRESSION, false, 16, 40},
         [&](std::vector<std::uint8_t>& bytes, std::size_t table, std::size_t) {
             setLe32(bytes, firstSize(bytes, table), 0);
         },
         ErrorCode::kDamaged,
         "corrupt EXR: a chunk of the picture holds no data"},
        {"short uncompressed chunk",
         {y, Imf::NO_COMPRESSION, false, 16, 40},
         [&](std::vector<std::uint8_t>& bytes, std::size_t table, std::size_t) {
             setLe32(bytes, firstSize(bytes, table), 30);
         },
         ErrorCode::kDamaged,
         "corrupt EXR: an uncompressed chunk's data is not the size of its pixels"},
        // B44's decoder says it is out of memory when its data ends early.
        {"short B44 chunk",
         {y, Imf::B44_COMPRESSION, false, 16, 40},
         [&](std::vector<std::uint8_t>& bytes, std::size_t table, std::size_t) {
             setLe32(bytes, firstSize(bytes, table), 20);
         },
         ErrorCode::kDamaged,
         "corrupt EXR: Corrupt data block data, unable to decode"},
        // A header that says it has tiles, in a file whose version field
        // says it has scanlines.
        {"tiles in a scanline file",
         {y, Imf::ZIP_COMPRESSION, true, 23, 17, 8},
         [](std::vector<std::uint8_t>& bytes, std::size_t, std::size_t) { bytes[5] &= ~0x02; },
         ErrorCode::kDamaged,
         "corrupt EXR: File is not an OpenEXR file or has a bad header value"},
        {"damaged DWA chunk",
         {kRgbaHalf, Imf::DWAA_COMPRESSION, false, 300, 70},
         [&](std::vector<std::uint8_t>& bytes, std::size_t table, std::size_t) {
             // The version field of DWA's own header.
             const std::size_t data = firstSize(bytes, table) + 4;
             for (std::size_t i = data; i < data + 8; ++i) bytes[i] = 0xFF;
         },
         ErrorCode::kDamaged,
         "corrupt EXR: Invalid version of compressed data block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeExr(dir.file("h.exr"), c.fixture);
        std::vector<std::uint8_t> bytes = readFile(dir.file("h.exr"));
        const std::size_t chunks = chunkCount(c.fixture);
        c.damage(bytes, chunkTableAt(bytes, chunks), chunks);
        writeFile(dir.file("h.exr"), bytes);
        Image image;
        Error error;
        EXPECT_FALSE(readImage(dir.file("h.exr"), image, error));
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.code, c.code);
        EXPECT_TRUE(image.empty());
    }
}

// The tool loads OpenEXR's C++ library, through bumpnorm's module, for a DWA
// file alone: a run on any other file starts without it.
TEST(ExrLibraryDecode, TheCxxLibraryIsLoadedForDwaFilesAlone) {
    BUMPNORM_SKIP_ON_WINDOWS("the Windows program has the library linked in");
    TempDir dir;
    for (const auto& [compression, loaded] :
         std::vector<std::pair<Imf::Compression, bool>>{{Imf::PIZ_COMPRESSION, false}, {Imf::DWAB_COMPRESSION, true}}) {
        SCOPED_TRACE(compressionName(compression));
        writeExr(dir.file("h.exr"), {kRgbaHalf, compression, false, 300, 70});
        const RunResult run =
            runProgram({BUMPNORM_BINARY, dir.file("h.exr"), "2", dir.file("n.png")}, {"LD_DEBUG=files"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("bumpnorm-openexr.so") != std::string::npos, loaded);
        EXPECT_EQ(run.err.find("libOpenEXR-") != std::string::npos, loaded);
    }
}

}  // namespace
}  // namespace bumpnorm::testing
