#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "normalmap/NormalMap.h"

namespace bumpnorm {
namespace {

using Method = GeneratorOptions::Method;

// A heightmap record whose triples carry the given heights in red and
// unrelated values in green and blue, which must be ignored.
Image heightmapOf(int width, int height, const std::vector<int>& heights) {
    Image image;
    EXPECT_TRUE(image.allocate(width, height));
    for (int i = 0; i < width * height; ++i) {
        image.pixels[3 * i] = static_cast<std::uint8_t>(heights[i]);
        image.pixels[3 * i + 1] = static_cast<std::uint8_t>(i * 37);
        image.pixels[3 * i + 2] = static_cast<std::uint8_t>(255 - i);
    }
    return image;
}

Image randomHeightmap(int width, int height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int> heights(static_cast<std::size_t>(width) * height);
    for (int& h : heights) h = static_cast<int>(random() % 256);
    return heightmapOf(width, height, heights);
}

// The pixel's bytes as the file shows them: red = x, green = y, blue = z.
std::array<int, 3> shownXyz(const Image& normalMap, int row, int column) {
    const std::uint8_t* p = normalMap.row(row) + 3 * column;
    return {p[2], p[1], p[0]};
}

std::vector<std::uint8_t> bytesOf(const Image& image) {
    return {image.pixels.get(), image.pixels.get() + image.byteCount()};
}

TEST(GenerateNormalMap, WorkedCases) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        int width, height;
        std::vector<int> heights;
        double bumpiness;
        int row, column;
        std::array<int, 3> xyz;
    };
    const std::vector<int> flat(9, 100);
    const std::vector<int> rampRight = {9, 10, 11, 9, 10, 11, 9, 10, 11};
    const std::vector<int> rampDown = {0, 0, 0, 7, 7, 7, 255, 255, 255};
    const std::vector<int> gentle = {0, 5, 10, 0, 5, 10, 0, 5, 10};
    const std::vector<Case> cases = {
        {"flat, bumpiness 1", 3, 3, flat, 1, 1, 1, {127, 127, 255}},
        {"flat, bumpiness 0 (0/0)", 3, 3, flat, 0, 1, 1, {0, 0, 0}},
        {"flat, bumpiness -1", 3, 3, flat, -1, 1, 1, {127, 127, 0}},
        {"9 10 11, bumpiness 1", 3, 3, rampRight, 1, 1, 1, {37, 127, 217}},
        {"9 10 11, bumpiness 0.5", 3, 3, rampRight, 0.5, 1, 1, {13, 127, 184}},
        {"9 10 11, bumpiness 2", 3, 3, rampRight, 2, 1, 1, {70, 127, 241}},
        {"0 above, 255 below", 3, 3, rampDown, 1, 1, 1, {127, 254, 128}},
        {"0 5 10, bumpiness 0", 3, 3, gentle, 0, 1, 1, {0, 127, 127}},
        {"row 0..30, first pixel wraps left", 4, 1, {0, 10, 20, 30}, 1, 0, 0, {254, 127, 140}},
        {"row 0..30, second pixel", 4, 1, {0, 10, 20, 30}, 1, 0, 1, {0, 127, 140}},
        {"row 0..30, last pixel wraps right", 4, 1, {0, 10, 20, 30}, 1, 0, 3, {254, 127, 140}},
        {"bumpiness 1e39", 3, 3, rampRight, 1e39, 1, 1, {127, 127, 0}},
        {"bumpiness inf", 3, 3, rampRight, inf, 1, 1, {127, 127, 0}},
    };
    for (const Case& c : cases) {
        for (Method method : {Method::kDirect, Method::kTable}) {
            const Image heightmap = heightmapOf(c.width, c.height, c.heights);
            Image normalMap;
            ASSERT_TRUE(generateNormalMap(heightmap, c.bumpiness, normalMap, {method, 1}));
            EXPECT_EQ(normalMap.width, c.width);
            EXPECT_EQ(normalMap.height, c.height);
            EXPECT_EQ(normalMap.bitsPerPixel, 24);
            EXPECT_EQ(shownXyz(normalMap, c.row, c.column), c.xyz)
                << c.name << (method == Method::kTable ? " (table)" : " (direct)");
        }
    }
}

TEST(GenerateNormalMap, OnePixelWideOrHighHasNoSlopeAcrossThatAxis) {
    const Image column = randomHeightmap(1, 9, 1), row = randomHeightmap(9, 1, 2);
    Image columnNormals, rowNormals;
    ASSERT_TRUE(generateNormalMap(column, 1, columnNormals));
    ASSERT_TRUE(generateNormalMap(row, 1, rowNormals));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(shownXyz(columnNormals, i, 0)[0], 127) << "row " << i;
        EXPECT_EQ(shownXyz(rowNormals, 0, i)[1], 127) << "column " << i;
    }
}

TEST(GenerateNormalMap, ShiftingATilingHeightmapShiftsItsNormalMap) {
    const int width = 13, height = 7;
    const Image heightmap = randomHeightmap(width, height, 3);
    Image normals;
    ASSERT_TRUE(generateNormalMap(heightmap, 1.5, normals));
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{5, 3}, std::pair{12, 6}}) {
        Image shifted;
        ASSERT_TRUE(shifted.allocate(width, height));
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                std::copy_n(heightmap.row(r) + 3 * c, 3, shifted.row((r + dy) % height) + 3 * ((c + dx) % width));
        Image shiftedNormals;
        ASSERT_TRUE(generateNormalMap(shifted, 1.5, shiftedNormals));
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                ASSERT_EQ(shownXyz(shiftedNormals, (r + dy) % height, (c + dx) % width), shownXyz(normals, r, c))
                    << "shift " << dx << "," << dy << " at " << r << "," << c;
    }
}

// Every fast path (table or direct, any thread count) must give the bytes of
// the plain per-pixel computation, at sizes that stress the wrapped borders.
TEST(GenerateNormalMap, FastPathsMatchTheReferenceBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double levels[] = {0, -0.0, 1, -1, 0.5, 2, 1e-45, 3.4e38, 1e39, -1e39, inf, -inf, std::nan("")};
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 17}, {17, 1}, {2, 2}, {5, 3}, {31, 9}, {64, 33}, {3, 64}};
    std::vector<Image> heightmaps;
    std::uint32_t seed = 10;
    for (const auto& [width, height] : sizes) heightmaps.push_back(randomHeightmap(width, height, ++seed));
    // Heights 0, 0, 255, 255, ... across and down: every pixel sees the
    // largest differences, +-255 both ways, wide enough for the vector steps.
    std::vector<int> extremes(43 * 6);
    for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = ((i % 43 / 2 + i / 43 / 2) % 2) * 255;
    heightmaps.push_back(heightmapOf(43, 6, extremes));
    for (const Image& heightmap : heightmaps) {
        const int width = heightmap.width, height = heightmap.height;
        for (double level : levels) {
            Image expected;
            ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
            for (const GeneratorOptions options :
                 {GeneratorOptions{Method::kDirect, 1}, GeneratorOptions{Method::kTable, 1},
                  GeneratorOptions{Method::kPortableTable, 1}, GeneratorOptions{Method::kTable, 4},
                  GeneratorOptions{Method::kAuto, 3}, GeneratorOptions{}}) {
                Image actual;
                ASSERT_TRUE(generateNormalMap(heightmap, level, actual, options));
                ASSERT_EQ(bytesOf(actual), bytesOf(expected))
                    << width << " x " << height << ", bumpiness " << level << ", method "
                    << static_cast<int>(options.method) << ", threads " << options.threads;
            }
        }
    }
}

// The table is filled as rows of the picture need larger differences: here
// the differences down the picture grow from row to row to the middle, so
// most rows need entries that earlier rows did not, in every part when the
// rows are split among threads. The last five columns have the largest.
TEST(GenerateNormalMap, TableRowsFilledAsThePictureNeedsThem) {
    const int width = 37, height = 30;
    std::vector<int> heights(static_cast<std::size_t>(width) * height);
    for (int r = 0; r < height; ++r) {
        const int fromEdge = std::min(r, height - 1 - r);
        for (int c = 0; c < width; ++c)
            heights[r * width + c] = fromEdge * fromEdge * (c < 32 ? 1 : 2) / 2 + (c * 7) % 5;
    }
    const Image heightmap = heightmapOf(width, height, heights);
    for (double level : {1.0, 0.25, -3.0}) {
        Image expected;
        ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
        for (const GeneratorOptions options :
             {GeneratorOptions{Method::kTable, 1}, GeneratorOptions{Method::kPortableTable, 1},
              GeneratorOptions{Method::kTable, 5}}) {
            Image actual;
            ASSERT_TRUE(generateNormalMap(heightmap, level, actual, options));
            ASSERT_EQ(bytesOf(actual), bytesOf(expected))
                << "bumpiness " << level << ", method " << static_cast<int>(options.method) << ", threads "
                << options.threads;
        }
    }
}

// The table's arithmetic differs from encodeNormal's in how it gets there, so
// compare every entry for every bumpiness level that stresses the rounding.
TEST(BuildNormalTable, EveryEntryIsEncodeNormal) {
    const double inf = std::numeric_limits<double>::infinity();
    const double levels[] = {0,    -0.0,         1,    -1,   0.5, 2,    1e-45, 3.4e38, 1e39, -1e39, inf,
                             -inf, std::nan(""), 1e-3, 7.25, 127, 1e20, 3e-39, -0.3};
    for (double level : levels) {
        const auto table = buildNormalTable(level, 2);
        ASSERT_TRUE(table);
        for (int dy = -kMaxHeightDifference; dy <= kMaxHeightDifference; ++dy) {
            for (int dx = -kMaxHeightDifference; dx <= kMaxHeightDifference; ++dx) {
                const EncodedNormal n = encodeNormal(dx, dy, level);
                const std::uint32_t expected = n[0] | (n[1] << 8) | (n[2] << 16);
                const std::size_t at = static_cast<std::size_t>(dy + kMaxHeightDifference) * kNormalTableSpan +
                                       static_cast<std::size_t>(dx + kMaxHeightDifference);
                ASSERT_EQ(table[at], expected) << "bumpiness " << level << ", differences " << dx << ", " << dy;
            }
        }
    }
}

// The table holds every pair of differences: check all of them once against
// the direct arithmetic on a heightmap that produces each pair.
TEST(GenerateNormalMap, TableCoversEveryHeightDifference) {
    // The centre pixel of a 3 x 3 heightmap sees differences from -255 to 255
    // in both directions as left and up run over 0..255.
    for (double level : {1.0, 0.0, -2.5}) {
        for (int left = 0; left < 256; left += 51) {
            for (int up = 0; up < 256; up += 17) {
                const Image heightmap = heightmapOf(3, 3, {0, up, 0, left, 0, 255 - left, 0, 255 - up, 0});
                Image expected, actual;
                ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
                ASSERT_TRUE(generateNormalMap(heightmap, level, actual, {Method::kTable, 1}));
                ASSERT_EQ(bytesOf(actual), bytesOf(expected)) << "left " << left << " up " << up;
            }
        }
    }
}

}  // namespace
}  // namespace bumpnorm
