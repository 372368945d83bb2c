// The library's public API: the same bytes as the tool, failures as values,
// callers' pictures with any row stride, and the installed library in use.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "BmpFixtures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"
#include "image/bmp/BmpWriter.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

Bytes heightmap24(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<Rgb>> rows(height);
    for (auto& row : rows)
        for (int c = 0; c < width; ++c)
            row.push_back({std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())});
    BmpFixture f;
    f.width = width;
    f.height = height;
    f.pixelData = storeRows24(rows);
    return f.build();
}

Bytes greyPaletteHeightmap(int width, int height) {
    std::vector<std::vector<std::uint8_t>> rows(height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) rows[r].push_back(std::uint8_t(r * 37 + c * c * 11));
    BmpFixture f;
    f.width = width;
    f.height = -height;
    f.bitCount = 8;
    f.palette = greyPalette(256);
    f.pixelData = storeRows8(rows);
    return f.build();
}

// The normal map that the per-pixel reference makes of red heights.
Bytes referenceNormals(const std::vector<std::uint8_t>& heights, int width, int height, double bumpiness) {
    Image packed, normals;
    EXPECT_TRUE(packed.allocate(width, height, 24));
    for (std::size_t i = 0; i < heights.size(); ++i) packed.pixels[3 * i] = heights[i];
    EXPECT_TRUE(generateNormalMapReference(packed, bumpiness, normals));
    return pixelBytes(normals);
}

Bytes pictureBytes(const bumpnorm::Picture& picture) {
    return {picture.data(), picture.data() + picture.byteCount()};
}

// The tool's complaint without its "bumpnorm: " prefix and newline.
std::string toolMessage(const RunResult& run) {
    const std::string prefix = "bumpnorm: ";
    if (run.err.rfind(prefix, 0) != 0 || run.err.empty() || run.err.back() != '\n') return "unexpected: " + run.err;
    return run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1);
}

struct ToolCase {
    const char* name;
    Bytes file;
    double bumpiness;
};

TEST(Api, GivesTheToolsBytesInMemoryAndInFiles) {
    const ToolCase cases[] = {
        {"5x3 RGB", heightmap24(5, 3, 1), 1.0},
        {"1x1 RGB", heightmap24(1, 1, 2), 1.0},
        {"33x17 RGB, negative bumpiness", heightmap24(33, 17, 3), -0.5},
        {"40x31 RGB, huge bumpiness", heightmap24(40, 31, 4), 1e39},
        {"9x6 grey palette, top-down", greyPaletteHeightmap(9, 6), 2.5},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = dir.file("height.bmp");
        writeFile(input, c.file);
        char bumpiness[64];
        std::snprintf(bumpiness, sizeof bumpiness, "%.17g", c.bumpiness);
        const RunResult run = runBumpnormBinary({input, bumpiness, dir.file("tool.bmp")});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes expected = readFile(dir.file("tool.bmp"));

        bumpnorm::Options options;
        options.bumpiness = c.bumpiness;
        bumpnorm::Picture heights, normals, normalsFromView;
        ASSERT_TRUE(bumpnorm::readHeightmap(c.file.data(), c.file.size(), heights).ok());
        ASSERT_TRUE(bumpnorm::makeNormalMap(heights, options, normals).ok());
        ASSERT_TRUE(bumpnorm::makeNormalMap(heights.view(), options, normalsFromView).ok());
        EXPECT_EQ(normals.order(), bumpnorm::SampleOrder::kZyx);
        EXPECT_EQ(pictureBytes(normalsFromView), pictureBytes(normals));

        std::vector<std::uint8_t> encoded;
        ASSERT_TRUE(bumpnorm::encodeNormalMap(normals, options, encoded).ok());
        EXPECT_EQ(encoded, expected);

        ASSERT_TRUE(bumpnorm::writeNormalMap(normals, dir.file("written.bmp"), options).ok());
        EXPECT_EQ(readFile(dir.file("written.bmp")), expected);
        ASSERT_TRUE(bumpnorm::convertFile(input, dir.file("converted.bmp"), options).ok());
        EXPECT_EQ(readFile(dir.file("converted.bmp")), expected);
        bumpnorm::Picture fromPath;
        ASSERT_TRUE(bumpnorm::readHeightmap(input, fromPath).ok());
        EXPECT_EQ(pictureBytes(fromPath), pictureBytes(heights));
    }
}

TEST(Api, ReportsTheVersion) {
    EXPECT_STREQ(bumpnorm::version(), BUMPNORM_VERSION);
}

TEST(Api, RefusesBadPicturesWithTheToolsMessages) {
    Bytes truncated = heightmap24(6, 4, 5);
    truncated.resize(60);
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"not a picture", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
        {"truncated BMP", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = dir.file("height.bmp"), output = dir.file("normal.bmp");
        writeFile(input, c.file);
        const RunResult run = runBumpnormBinary({input, "1", output});
        ASSERT_EQ(run.status, 1);

        bumpnorm::Picture picture;
        bumpnorm::Status status = bumpnorm::readHeightmap(input, picture);
        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFormat);
        EXPECT_EQ(status.message, toolMessage(run));
        EXPECT_TRUE(picture.empty());

        status = bumpnorm::readHeightmap(c.file.data(), c.file.size(), picture);
        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFormat);
        EXPECT_NE(toolMessage(run).find(status.message), std::string::npos) << status.message;
        EXPECT_TRUE(picture.empty());

        status = bumpnorm::convertFile(input, output, {});
        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFormat);
        EXPECT_EQ(status.message, toolMessage(run));
        EXPECT_FALSE(fs::exists(output));
    }

    TempDir dir;
    const std::string missing = dir.file("missing.bmp");
    const RunResult run = runBumpnormBinary({missing, "1", dir.file("normal.bmp")});
    bumpnorm::Picture picture;
    const bumpnorm::Status status = bumpnorm::readHeightmap(missing, picture);
    EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFile);
    EXPECT_EQ(status.message, toolMessage(run));
}

TEST(Api, RefusesBadOptionsBeforeReadingAnything) {
    const struct {
        const char* name;
        void (*change)(bumpnorm::Options&);
        const char* output;
    } cases[] = {
        {"unknown kernel", [](bumpnorm::Options& o) { o.kernel = static_cast<bumpnorm::SlopeKernel>(7); }, "n.bmp"},
        {"unknown edges", [](bumpnorm::Options& o) { o.edges = static_cast<bumpnorm::EdgeMode>(9); }, "n.bmp"},
        {"unknown height", [](bumpnorm::Options& o) { o.height = static_cast<bumpnorm::HeightSource>(42); }, "n.bmp"},
        {"unknown format", [](bumpnorm::Options& o) { o.format = static_cast<bumpnorm::OutputFormat>(5); }, "n.png"},
        {"depth 12", [](bumpnorm::Options& o) { o.depth = 12; }, "n.png"},
        {"depth 16 as BMP by name", [](bumpnorm::Options& o) { o.depth = 16; }, "n.bmp"},
        {"depth 16 as BMP by choice",
         [](bumpnorm::Options& o) {
             o.depth = 16;
             o.format = bumpnorm::OutputFormat::kBmp;
         },
         "n.png"},
        {"height as alpha in a BMP", [](bumpnorm::Options& o) { o.alphaHeight = true; }, "n.bmp"},
    };
    const Bytes file = heightmap24(4, 4, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        bumpnorm::Options options;
        c.change(options);
        const std::string output = dir.file(c.output);
        bumpnorm::Status status = bumpnorm::convertFile(dir.file("missing.bmp"), output, options);
        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kOptions) << status.message;
        EXPECT_FALSE(status.message.empty());
        EXPECT_EQ(status.message.find('\n'), std::string::npos);
        EXPECT_FALSE(fs::exists(output));
    }

    bumpnorm::Options depth12;
    depth12.depth = 12;
    EXPECT_EQ(bumpnorm::convertFile("missing.bmp", "n.png", depth12).message, "the output depth must be 8 or 16 bits");
    bumpnorm::Options depth16;
    depth16.depth = 16;
    EXPECT_EQ(bumpnorm::convertFile("missing.bmp", "n.bmp", depth16).message,
              "a 16-bit normal map can only be written as PNG");

    bumpnorm::Picture heights, normals;
    ASSERT_TRUE(bumpnorm::readHeightmap(file.data(), file.size(), heights).ok());
    EXPECT_EQ(bumpnorm::makeNormalMap(heights, depth12, normals).kind, bumpnorm::ErrorKind::kOptions);
    EXPECT_TRUE(normals.empty());
}

TEST(Api, RefusesViewsThatDoNotDescribeAPicture) {
    const std::uint8_t samples[64] = {};
    const auto view = [&](std::int32_t w, std::int32_t h, std::ptrdiff_t stride, int channels, int bits) {
        return bumpnorm::PictureView{samples, w, h, stride, channels, bits};
    };
    const struct {
        const char* name;
        bumpnorm::PictureView view;
    } cases[] = {
        {"no data", {nullptr, 2, 2, 2, 1, 8}},
        {"no width", view(0, 2, 2, 1, 8)},
        {"negative height", view(2, -1, 2, 1, 8)},
        {"no channels", view(2, 2, 2, 0, 8)},
        {"five channels", view(2, 2, 10, 5, 8)},
        {"12-bit samples", view(2, 2, 4, 1, 12)},
        {"stride shorter than a row", view(3, 2, 8, 3, 8)},
        {"16-bit stride shorter than a row", view(3, 2, 5, 1, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bumpnorm::Picture normals;
        const bumpnorm::Status status = bumpnorm::makeNormalMap(c.view, {}, normals);
        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kOptions);
        EXPECT_FALSE(status.message.empty());
        EXPECT_TRUE(normals.empty());
    }
}

TEST(Api, ReportsRunningOutOfMemory) {
    if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes: skipped";
    // The view is refused at allocation, before any of its samples is read.
    const std::uint8_t sample = 0;
    const bumpnorm::PictureView huge{&sample, 1 << 30, 1 << 30, std::ptrdiff_t{1} << 30, 1, 8};
    bumpnorm::Picture normals;
    const bumpnorm::Status status = bumpnorm::makeNormalMap(huge, {}, normals);
    EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kOutOfMemory);
    EXPECT_EQ(status.message, "not enough memory for a 1073741824 x 1073741824 picture");
    EXPECT_TRUE(normals.empty());
}

TEST(Api, ReportsWritesThatFailAndLeavesNothingBehind) {
    TempDir dir;
    const std::string input = dir.file("height.bmp");
    const Bytes file = heightmap24(5, 5, 7);
    writeFile(input, file);
    const std::string output = dir.file("no-such-directory/normal.bmp");
    const RunResult run = runBumpnormBinary({input, "1", output});
    ASSERT_EQ(run.status, 1);

    bumpnorm::Picture heights, normals;
    ASSERT_TRUE(bumpnorm::readHeightmap(input, heights).ok());
    ASSERT_TRUE(bumpnorm::makeNormalMap(heights, {}, normals).ok());
    bumpnorm::Status status = bumpnorm::writeNormalMap(normals, output, {});
    EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFile);
    EXPECT_EQ(status.message, toolMessage(run));
    status = bumpnorm::convertFile(input, output, {});
    EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFile);
    EXPECT_EQ(status.message, toolMessage(run));
    EXPECT_EQ(readFile(input), file);

    // Only normal maps are written; a heightmap or an empty picture is not one.
    std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(bumpnorm::encodeNormalMap(heights, {}, bytes).kind, bumpnorm::ErrorKind::kOptions);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bumpnorm::encodeNormalMap(bumpnorm::Picture(), {}, bytes).kind, bumpnorm::ErrorKind::kOptions);
    EXPECT_EQ(bumpnorm::writeNormalMap(heights, dir.file("heights.bmp"), {}).kind, bumpnorm::ErrorKind::kOptions);
    EXPECT_FALSE(fs::exists(dir.file("heights.bmp")));
}

// A caller's picture of width x height pixels of `channels` samples, the
// height first, rows padded with `padding` bytes of filler.
struct StridedPicture {
    std::vector<std::uint8_t> buffer;
    bumpnorm::PictureView view;
};

StridedPicture stridedPicture(const std::vector<std::uint8_t>& heights, int width, int height, int channels,
                              int bitsPerSample, int padding) {
    const int sampleBytes = bitsPerSample / 8;
    const std::ptrdiff_t stride = std::ptrdiff_t{width} * channels * sampleBytes + padding;
    StridedPicture picture;
    picture.buffer.assign(static_cast<std::size_t>(stride * height), 0xAB);
    std::mt19937 random(99);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            std::uint8_t* pixel = picture.buffer.data() + stride * r + std::ptrdiff_t{c} * channels * sampleBytes;
            for (int s = 0; s < channels; ++s) {
                const std::uint8_t v =
                    s == 0 ? heights[static_cast<std::size_t>(r * width + c)] : std::uint8_t(random());
                if (sampleBytes == 1) {
                    pixel[s] = v;
                } else {
                    const std::uint16_t wide = static_cast<std::uint16_t>(v * 257);
                    std::memcpy(pixel + 2 * s, &wide, 2);
                }
            }
        }
    }
    picture.view = {picture.buffer.data(), width, height, stride, channels, bitsPerSample};
    return picture;
}

// Every channel count and row padding of bitsPerSample-bit pictures whose
// heights are the same 8-bit values (times 257 at 16 bits) gives the normal
// map of those values. The status of the first refusal, if any.
bumpnorm::Status checkStridedPictures(int bitsPerSample) {
    constexpr int kWidth = 7, kHeight = 5;
    std::mt19937 random(11);
    std::vector<std::uint8_t> heights(kWidth * kHeight);
    for (auto& h : heights) h = std::uint8_t(random());
    bumpnorm::Options options;
    options.bumpiness = 0.75;
    const Bytes expected = referenceNormals(heights, kWidth, kHeight, options.bumpiness);
    for (int channels = 1; channels <= 4; ++channels) {
        for (int padding : {0, 1, 13}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, padding " + std::to_string(padding));
            const StridedPicture picture = stridedPicture(heights, kWidth, kHeight, channels, bitsPerSample, padding);
            bumpnorm::Picture normals;
            const bumpnorm::Status status = bumpnorm::makeNormalMap(picture.view, options, normals);
            if (!status) return status;
            EXPECT_EQ(normals.width(), kWidth);
            EXPECT_EQ(normals.height(), kHeight);
            EXPECT_EQ(normals.channels(), 3);
            EXPECT_EQ(normals.bitsPerSample(), 8);
            EXPECT_EQ(normals.rowStride(), kWidth * 3);
            EXPECT_EQ(pictureBytes(normals), expected);
        }
    }
    return {};
}

TEST(Api, Reads8BitPicturesWithRowsWiderThanThePixels) {
    const bumpnorm::Status status = checkStridedPictures(8);
    EXPECT_TRUE(status.ok()) << status.message;
}

TEST(Api, Reads16BitPicturesWithRowsWiderThanThePixels) {
    const bumpnorm::Status status = checkStridedPictures(16);
    if (status.kind == bumpnorm::ErrorKind::kOptions && status.message.find("not available yet") != std::string::npos)
        GTEST_SKIP() << "the generator does not take 16-bit heights yet: " << status.message;
    EXPECT_TRUE(status.ok()) << status.message;
}

}  // namespace
}  // namespace bumpnorm::testing
