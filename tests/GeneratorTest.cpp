/*
 * Checks normal map generation against hand-worked bytes and against generateNormalMapReference,
 * the plain computation that the faster methods have to match bit for bit. Pictures come from
 * heightmapOf as colour triples, or from a Heights whose view() lays its samples out as a
 * HeightView over storage owned by the test. Each goes through generateNormalMap, or row by row
 * through NormalRowEncoder, and the result is read back by shownXyz, samplesAt or bytesOf. The
 * tests share no state: each builds its own pictures, the random ones from fixed seeds, and can
 * run in whatever order. The worked cases pin down the reference itself, on which the comparisons
 * then lean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm {
namespace {

using Method = GeneratorOptions::Method;
using testing::CaseSample;

// A heightmap record whose triples carry the given heights in red and
// unrelated values in green and blue, which must be ignored.
Image heightmapOf(int width, int height, const std::vector<int>& heights) {
    Image image;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
    // compile just in void functions.
    EXPECT_TRUE(image.allocate(width, height));
    // Pixel i starts at byte 3 * i of the whole picture, so the loop relies on rows following one
    // another without padding: in a picture 4 wide, pixel 5 is row 1, column 1, at bytes 15 to 17.
    for (int i = 0; i < width * height; ++i) {
        // Heights belong in 0..255, since the cast keeps the low eight bits; the vector needs at
        // least width * height entries.
        image.pixels[3 * i] = static_cast<std::uint8_t>(heights[i]);
        image.pixels[3 * i + 1] = static_cast<std::uint8_t>(i * 37);
        image.pixels[3 * i + 2] = static_cast<std::uint8_t>(255 - i);
    }
    return image;
}

// The C++ standard fixes the sequence of mt19937 for a seed, so a seed names the same picture on
// every platform, which uniform_int_distribution would not promise. As 256 divides 2^32, the
// remainder favours no height.
Image randomHeightmap(int width, int height, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int> heights(static_cast<std::size_t>(width) * height);
    for (int& h : heights) h = static_cast<int>(random() % 256);
    return heightmapOf(width, height, heights);
}

// The pixel's bytes as the file shows them: red = x, green = y, blue = z.
std::array<int, 3> shownXyz(const Image& normalMap, int row, int column) {
    // The record stores z first and x last, three bytes a pixel, hence the reversed indices in the
    // result. This holds for 24-bit maps; samplesAt reads the other layouts.
    const std::uint8_t* p = normalMap.row(row) + 3 * column;
    return {p[2], p[1], p[0]};
}

// Copies the whole pixel buffer, so that == compares two maps by content and a single differing
// byte anywhere fails the test.
std::vector<std::uint8_t> bytesOf(const Image& image) {
    return {image.pixels.get(), image.pixels.get() + image.byteCount()};
}

// The expected bytes follow from x = (left - right) / 2, y = (below - above) / 2 and z =
// bumpiness, divided by the vector's length and mapped by (n + 1) * 127.5 with the fraction
// dropped. Flat heights give 127.5, stored as 127, for x and y, and 255 for z.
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
    // x = (9 - 11) / 2 = -1. At bumpiness 1 the length is 1.414, so x is 0.2929 * 127.5 = 37.3 ->
    // 37 and z is 1.7071 * 127.5 = 217.7 -> 217. Halving the bumpiness steepens the normal: length
    // 1.118, x 13, z 184.
    const std::vector<int> rampRight = {9, 10, 11, 9, 10, 11, 9, 10, 11};
    // The middle row sees 0 above and 255 below: y = 127.5 against z = 1 gives 254.996, which
    // truncates to 254 and not 255, and z 128.
    const std::vector<int> rampDown = {0, 0, 0, 7, 7, 7, 255, 255, 255};
    // With bumpiness 0 the normal lies flat in the picture plane: x = -5 / 5 = -1 gives 0, and z =
    // 0 gives 127.
    const std::vector<int> gentle = {0, 5, 10, 0, 5, 10, 0, 5, 10};
    // In the 4 x 1 row, pixel 0 takes its left neighbour from the far end: (30 - 10) / 2 = 10,
    // length 10.05, so x is 254 and z 140. Flat heights at bumpiness 0 divide 0 by 0, and what is
    // not a number is stored as 0. 1e39 is beyond the largest float and must act like infinity: x
    // and y shrink to zero, stored as 127, while infinity over infinity leaves z at 0.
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
        // Both methods have to hit the same literals, on one thread, so a failure points at the
        // arithmetic and not at how rows are split.
        for (Method method : {Method::kDirect, Method::kTable}) {
            const Image heightmap = heightmapOf(c.width, c.height, c.heights);
            Image normalMap;
            // Fatal, because the checks below would read a map that was not made; the comparisons
            // themselves use EXPECT so that the remaining cases still run.
            ASSERT_TRUE(generateNormalMap(heightmap, c.bumpiness, normalMap, {method, 1}));
            EXPECT_EQ(normalMap.width, c.width);
            EXPECT_EQ(normalMap.height, c.height);
            EXPECT_EQ(normalMap.bitsPerPixel, 24);
            EXPECT_EQ(shownXyz(normalMap, c.row, c.column), c.xyz)
                << c.name << (method == Method::kTable ? " (table)" : " (direct)");
        }
    }
}

// With wrapped edges, a picture one pixel wide has each pixel as its own left and right neighbour.
// The heights cancel to a slope of 0, which is stored as 127 whatever the random heights are; the
// same goes for y in a picture one pixel high.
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

// Wrapping leaves no seam, so moving the heights round the picture by (dx, dy) must move the
// normals by the same amount and change none of them. A border pixel treated differently from an
// inner one would show here without a reference to compare with.
TEST(GenerateNormalMap, ShiftingATilingHeightmapShiftsItsNormalMap) {
    const int width = 13, height = 7;
    const Image heightmap = randomHeightmap(width, height, 3);
    Image normals;
    ASSERT_TRUE(generateNormalMap(heightmap, 1.5, normals));
    // The shift 12, 6 is one pixel back on both axes of the 13 x 7 picture, so with 1, 0 and 0, 1
    // pixels cross the borders in both directions.
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{5, 3}, std::pair{12, 6}}) {
        Image shifted;
        ASSERT_TRUE(shifted.allocate(width, height));
        // The remainder brings pixels that leave at the far side back in at the near one: shifted
        // down by 1, row 6 lands in row 0. All three bytes move together, though just the first is
        // a height.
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
    // 1e-45 rounds to the smallest positive float, 3.4e38 lies just under the largest and 1e39
    // beyond it. With both zeros, the infinities and NaN they lead to results that are not
    // numbers, and there too the methods must store equal bytes.
    const double levels[] = {0, -0.0, 1, -1, 0.5, 2, 1e-45, 3.4e38, 1e39, -1e39, inf, -inf, std::nan("")};
    // Under wrapping, a size of 1 makes a pixel its own neighbour and a size of 2 makes both
    // neighbours the same pixel, so the slope along that axis is 0. The uneven widths leave a
    // remainder after steps of several pixels.
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 17}, {17, 1}, {2, 2}, {5, 3}, {31, 9}, {64, 33}, {3, 64}};
    std::vector<Image> heightmaps;
    std::uint32_t seed = 10;
    // The seed rises before each use, so every size gets a picture of its own, from seed 11 on.
    for (const auto& [width, height] : sizes) heightmaps.push_back(randomHeightmap(width, height, ++seed));
    // Heights 0, 0, 255, 255, ... across and down: every pixel sees the
    // largest differences, +-255 both ways, wide enough for the vector steps.
    std::vector<int> extremes(43 * 6);
    // Column / 2 plus row / 2, taken modulo 2, gives pairs. Along row 0, column 1 has 0 on its
    // left and 255 on its right, and column 3 the reverse. Alternating single pixels would instead
    // give each inner pixel two equal neighbours and a slope of 0.
    for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = ((i % 43 / 2 + i / 43 / 2) % 2) * 255;
    heightmaps.push_back(heightmapOf(43, 6, extremes));
    CaseSample sample(4);
    for (const Image& heightmap : heightmaps) {
        const int width = heightmap.width, height = heightmap.height;
        for (double level : levels) {
            // The sample decides before the reference is computed, so a skipped combination costs
            // next to nothing.
            if (!sample.take()) continue;
            Image expected;
            ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
            // The reference is computed once per level and then held against each method and
            // thread count, the default options included.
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
        // Distance to the nearer of the top and bottom rows: 0 at both edges and 14 in the two
        // middle rows.
        const int fromEdge = std::min(r, height - 1 - r);
        // The height grows with the square of that distance, so the difference between the rows
        // above and below grows towards the middle. The peak is 14 * 14 * 2 / 2 + 4 = 200, which
        // still fits a byte; columns below 32 get half the square. The (c * 7) % 5 term adds small
        // differences across the picture.
        for (int c = 0; c < width; ++c)
            heights[r * width + c] = fromEdge * fromEdge * (c < 32 ? 1 : 2) / 2 + (c * 7) % 5;
    }
    const Image heightmap = heightmapOf(width, height, heights);
    for (double level : {1.0, 0.25, -3.0}) {
        Image expected;
        ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
        // The 30 rows are filled once in order and once split among 5 threads, where a later part
        // starts at rows whose differences no earlier row of that part has met.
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
    // The levels include steps that are hard to round: 3e-39 is a subnormal float, and 1e20 is
    // itself a float while its square overflows one.
    const double levels[] = {0,    -0.0,         1,    -1,   0.5, 2,    1e-45, 3.4e38, 1e39, -1e39, inf,
                             -inf, std::nan(""), 1e-3, 7.25, 127, 1e20, 3e-39, -0.3};
    for (double level : levels) {
        // The result is tested like a pointer before it is indexed, so a table that could not be
        // built ends the test here.
        const auto table = buildNormalTable(level, 2);
        ASSERT_TRUE(table);
        for (int dy = -kMaxHeightDifference; dy <= kMaxHeightDifference; ++dy) {
            for (int dx = -kMaxHeightDifference; dx <= kMaxHeightDifference; ++dx) {
                const EncodedNormal n = encodeNormal(dx, dy, level);
                // An entry packs the three samples with the first in the lowest byte: samples 255,
                // 127, 127 make 0x7F7FFF.
                const std::uint32_t expected = n[0] | (n[1] << 8) | (n[2] << 16);
                // Rows of the table run over dy and entries within a row over dx, both shifted by
                // kMaxHeightDifference so that the most negative pair sits at index 0. Code that
                // looks entries up has to use the same layout.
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
        // The right neighbour is 255 - left and the lower one 255 - up, so one value sets a whole
        // difference: left = 51 gives 51 - 204 = -153 across, and left = 255 gives 255. With 6
        // values of left and 16 of up, each level runs 96 pictures.
        for (int left = 0; left < 256; left += 51) {
            for (int up = 0; up < 256; up += 17) {
                const Image heightmap = heightmapOf(3, 3, {0, up, 0, left, 0, 255 - left, 0, 255 - up, 0});
                Image expected, actual;
                ASSERT_TRUE(generateNormalMapReference(heightmap, level, expected));
                ASSERT_TRUE(generateNormalMap(heightmap, level, actual, {Method::kTable, 1}));
                // All nine pixels are compared, so the differences that the border pixels see
                // through wrapping are checked along with the centre's.
                ASSERT_EQ(bytesOf(actual), bytesOf(expected)) << "left " << left << " up " << up;
            }
        }
    }
}

// ---- Heights of 8 or 16 bits with every option.

// A picture of one sample per pixel, 8 or 16 bits, densely stored.
struct Heights {
    // bits must be 8 or 16: view() copies two bytes a sample for whatever is not 8, while it sizes
    // the storage by bits / 8.
    int width, height, bits;
    std::vector<std::uint16_t> samples;  // row by row

    // Lays the samples out as bytes in the caller's storage and returns a view that points into
    // it. The storage must outlive the view and must not be resized meanwhile, which is why the
    // tests declare it beside the view. Each call overwrites what the storage held.
    HeightView view(std::vector<std::uint8_t>& storage) const {
        const int bytes = bits / 8;
        storage.resize(samples.size() * static_cast<std::size_t>(bytes));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (bits == 8) {
                storage[i] = static_cast<std::uint8_t>(samples[i]);
            } else {
                // Copies the sample in the machine's own byte order, without needing the byte
                // buffer to be aligned for 16-bit access.
                std::memcpy(storage.data() + 2 * i, &samples[i], 2);
            }
        }
        // Rows follow one another without gaps, so both strides come from the sample size: a
        // 16-bit picture 3 wide has 6 bytes from row to row and 2 from sample to sample.
        return {storage.data(), width, height, std::ptrdiff_t{width} * bytes, bytes, bits};
    }
};

// Uses the full range of the sample size, so neighbours can differ by up to 255 or 65535. As in
// randomHeightmap, equal arguments give equal pictures.
Heights randomHeights(int width, int height, int bits, std::uint32_t seed) {
    std::mt19937 random(seed);
    Heights h{width, height, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(width) * height)};
    for (auto& v : h.samples) v = static_cast<std::uint16_t>(random() % (bits == 8 ? 256 : 65536));
    return h;
}

// Leaves the sample order at its default; the test of the x, y, z order sets that field on the
// result. The defaults here are depth 8, no alpha and bumpiness 1.
NormalOptions optionsOf(SlopeKernel kernel, EdgeMode edges, bool yDown, int depth = 8, bool alpha = false, double b = 1) {
    NormalOptions o;
    o.bumpiness = b;
    o.kernel = kernel;
    o.edges = edges;
    o.yDown = yDown;
    o.depth = depth;
    o.alphaHeight = alpha;
    return o;
}

// Labels a failing combination. Enumerators appear as their numbers, and std::to_string prints six
// decimals, so a bumpiness of 0x1p-30 reads 0.000000.
std::string describe(const NormalOptions& o) {
    return "kernel " + std::to_string(static_cast<int>(o.kernel)) + ", edges " +
           std::to_string(static_cast<int>(o.edges)) + (o.yDown ? ", y down" : "") + ", depth " +
           std::to_string(o.depth) + (o.alphaHeight ? ", alpha" : "") + ", bumpiness " + std::to_string(o.bumpiness);
}

// One pixel's samples in the order the record holds them: z, y, x (, alpha).
std::vector<int> samplesAt(const Image& normalMap, int row, int column) {
    std::vector<int> samples;
    const std::uint8_t* p = normalMap.row(row) + static_cast<std::size_t>(column) * normalMap.pixelBytes();
    // Takes the sample count and size from the map itself, so one function serves 3 or 4 channels
    // at depth 8 or 16. The alpha, where there is one, comes out at index 3.
    for (int k = 0; k < normalMap.channels(); ++k) {
        if (normalMap.bitsPerSample() == 8) {
            samples.push_back(p[k]);
        } else {
            std::uint16_t v;
            // 16-bit samples are read in the machine's own byte order, and memcpy avoids any
            // demand on the alignment of p.
            std::memcpy(&v, p + 2 * k, 2);
            samples.push_back(v);
        }
    }
    return samples;
}

TEST(GenerateWithOptions, WorkedCases) {
    const auto central = SlopeKernel::kCentral, sobel = SlopeKernel::kSobel, scharr = SlopeKernel::kScharr;
    const auto wrap = EdgeMode::kWrap, clamp = EdgeMode::kClamp;
    struct Case {
        std::string name;
        Heights heights;
        NormalOptions options;
        int row, column;
        std::vector<int> zyx;  // as stored
    };
    // A plane rising 4 per column: every kernel gives the central slope,
    // gx = -4: x = 0.0298 * 127.5 -> 3, z = 1.2425 * 127.5 -> 158.
    const Heights ramp{3, 3, 8, {10, 14, 18, 10, 14, 18, 10, 14, 18}};
    // Only the top-left corner raised: the centre sees it through the side
    // weights alone. Sobel: gx = 80 / 8 = 10, gy = -10; Scharr: 7.5, -7.5.
    const Heights corner{3, 3, 8, {80, 0, 0, 0, 0, 0, 0, 0, 0}};
    // Wrapped, pixel 0 sees 30 and 10, so x = 10 and the byte is 254. Clamped, it stands in for
    // its own missing neighbour: (0 - 10) / 2 = -5, length 5.099, x 2, z 152. The last pixel
    // clamps to (20 - 30) / 2, the same slope.
    const Heights row{4, 1, 8, {0, 10, 20, 30}};
    // The top pixel has 100 below it. Wrapped, 200 lies above: y = (100 - 200) / 2 = -50, stored
    // as 0. Clamped, its own 0 lies above: y = 50, stored as 254, and y down turns that back into
    // 0.
    const Heights column{1, 3, 8, {0, 100, 200}};
    const Heights steep{3, 3, 8, {0, 0, 0, 7, 7, 7, 255, 255, 255}};
    // A single pixel is its own neighbour under both edge modes, so its normal is that of flat
    // ground. The height still shows in the alpha: 77 at depth 8 and 77 * 257 = 19789 at depth 16.
    const Heights one{1, 1, 8, {77}};
    // 16 bits: gx = -3000 / 514 = -5.8366, len 5.9216.
    const Heights row16{3, 1, 16, {0, 1000, 3000}};
    // Depth 16 scales by 32767.5 in place of 127.5, again dropping the fraction: the 16-bit row's
    // z of 1.168873 gives 149 at depth 8 and 38301 at depth 16, and a slope of 0 gives 32767. The
    // raised corner shows the kernels apart: central ignores it, while Sobel and Scharr tilt the
    // normal by different amounts.
    const std::vector<Case> cases = {
        {"ramp, central", ramp, optionsOf(central, wrap, false), 1, 1, {158, 127, 3}},
        {"ramp, sobel", ramp, optionsOf(sobel, wrap, false), 1, 1, {158, 127, 3}},
        {"ramp, scharr", ramp, optionsOf(scharr, clamp, false), 1, 1, {158, 127, 3}},
        {"corner, central sees nothing", corner, optionsOf(central, wrap, false), 1, 1, {255, 127, 127}},
        {"corner, sobel", corner, optionsOf(sobel, wrap, false), 1, 1, {136, 37, 217}},
        {"corner, sobel, y down", corner, optionsOf(sobel, wrap, true), 1, 1, {136, 217, 217}},
        {"corner, scharr", corner, optionsOf(scharr, wrap, false), 1, 1, {139, 37, 217}},
        {"row, first pixel wraps", row, optionsOf(central, wrap, false), 0, 0, {140, 127, 254}},
        {"row, first pixel clamps", row, optionsOf(central, clamp, false), 0, 0, {152, 127, 2}},
        {"row, last pixel clamps", row, optionsOf(central, clamp, false), 0, 3, {152, 127, 2}},
        {"row, last pixel clamps, sobel", row, optionsOf(sobel, clamp, false), 0, 3, {152, 127, 2}},
        {"column, top wraps", column, optionsOf(central, wrap, false), 0, 0, {130, 0, 127}},
        {"column, top clamps", column, optionsOf(central, clamp, false), 0, 0, {130, 254, 127}},
        {"column, top clamps, y down", column, optionsOf(central, clamp, true), 0, 0, {130, 0, 127}},
        {"column, bottom clamps, scharr", column, optionsOf(scharr, clamp, false), 2, 0, {130, 254, 127}},
        {"steep, y down", steep, optionsOf(central, wrap, true), 1, 1, {128, 0, 127}},
        {"1 x 1, wrap", one, optionsOf(scharr, wrap, true), 0, 0, {255, 127, 127}},
        {"1 x 1, clamp, alpha", one, optionsOf(sobel, clamp, false, 8, true), 0, 0, {255, 127, 127, 77}},
        {"1 x 1, depth 16, alpha",
         one,
         optionsOf(central, clamp, false, 16, true),
         0,
         0,
         {65535, 32767, 32767, 77 * 257}},
        {"16-bit row", row16, optionsOf(central, wrap, false), 0, 1, {149, 127, 1}},
        {"16-bit row, depth 16", row16, optionsOf(central, wrap, false, 16), 0, 1, {38301, 32767, 470}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> storage;
        const HeightView view = c.heights.view(storage);
        Image expected;
        // The reference has to meet the hand-worked samples first, since the comparison tests take
        // its bytes as the truth.
        ASSERT_TRUE(generateNormalMapReference(view, c.options, expected));
        EXPECT_EQ(expected.width, c.heights.width);
        EXPECT_EQ(expected.height, c.heights.height);
        EXPECT_EQ(samplesAt(expected, c.row, c.column), c.zyx) << c.name << " (reference)";
        for (Method method : {Method::kDirect, Method::kTable}) {
            Image actual;
            ASSERT_TRUE(generateNormalMap(view, c.options, actual, {method, 1}));
            EXPECT_EQ(samplesAt(actual, c.row, c.column), c.zyx) << c.name << ", method " << static_cast<int>(method);
        }
    }
}

// Every combination of options, on pictures whose widths leave vector tails
// and cover the border-only cases, through every method and thread count.
TEST(GenerateWithOptions, FastPathsMatchTheReferenceBitForBit) {
    const double levels[] = {1, -2.5, 0, 1e39, std::nan("")};
    // Heights of 1 leave no row that has real neighbours above and below, and widths of 1 and 2
    // consist of border columns alone. 31, 70 and 131 are not multiples of a power of two above 2.
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 4}, {31, 5}, {70, 4}, {131, 3}};
    // On the pictures one row high, 3 and 4 threads outnumber the rows, so the split among threads
    // must cope with having less than one row each.
    const GeneratorOptions generators[] = {{Method::kDirect, 1}, {Method::kTable, 1},  {Method::kPortableTable, 1},
                                           {Method::kTable, 3},  {Method::kDirect, 4}, {Method::kAuto, 0}};
    CaseSample sample(8);
    std::uint32_t seed = 100;
    for (int bits : {8, 16}) {
        for (const auto& [width, height] : sizes) {
            const Heights heights = randomHeights(width, height, bits, ++seed);
            std::vector<std::uint8_t> storage;
            const HeightView view = heights.view(storage);
            for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
                for (EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp})
                    for (bool yDown : {false, true})
                        for (int depth : {8, 16})
                            for (bool alpha : {false, true})
                                for (double level : levels) {
                                    // Kernels, edges, directions, depths, alpha and levels make 3
                                    // * 2 * 2 * 2 * 2 * 5 = 240 combinations a picture, over 16
                                    // pictures, and each one taken runs all six generators. The
                                    // sample thins them out.
                                    if (!sample.take()) continue;
                                    const NormalOptions options = optionsOf(kernel, edges, yDown, depth, alpha, level);
                                    Image expected;
                                    ASSERT_TRUE(generateNormalMapReference(view, options, expected));
                                    // Three samples, or four with alpha, of 8 or 16 bits: 24, 32,
                                    // 48 or 64 bits a pixel.
                                    ASSERT_EQ(expected.bitsPerPixel, (alpha ? 4 : 3) * depth);
                                    for (const GeneratorOptions& generator : generators) {
                                        Image actual;
                                        ASSERT_TRUE(generateNormalMap(view, options, actual, generator));
                                        ASSERT_EQ(actual.bitsPerPixel, expected.bitsPerPixel);
                                        ASSERT_EQ(bytesOf(actual), bytesOf(expected))
                                            << bits << "-bit " << width << " x " << height << ", " << describe(options)
                                            << ", method " << static_cast<int>(generator.method) << ", threads "
                                            << generator.threads;
                                    }
                                }
        }
    }
}

// Pictures whose normals sit on the encodings' boundaries: the largest
// differences each way (heights alternating between 0 and the top in pairs
// across and down), for the table's outer entries and the kernels' largest
// numerators; and flat stretches and gentle slopes, whose z is 255 or just
// below it.
TEST(GenerateWithOptions, ExtremeAndFlatPicturesMatchTheReference) {
    std::vector<Heights> pictures;
    for (int bits : {8, 16}) {
        const int top = bits == 8 ? 255 : 65535;
        Heights extremes{43, 6, bits, std::vector<std::uint16_t>(43 * 6)};
        // Pairs of columns and rows share a height, so an inner pixel has 0 on one side and the
        // top value on the other. In row 0 at 16 bits, column 2 sees 0 and 65535.
        for (std::size_t i = 0; i < extremes.samples.size(); ++i)
            extremes.samples[i] = static_cast<std::uint16_t>(((i % 43 / 2 + i / 43 / 2) % 2) * top);
        pictures.push_back(extremes);
        Heights gentle{67, 9, bits, std::vector<std::uint16_t>(67 * 9)};
        // The first 20 columns are flat at 100. Beyond them the height gains 1 every 9 columns and
        // 1 every 4 rows, reaching 107 in the last corner. An 8-bit step of 1 halves to a slope of
        // 0.5, which at bumpiness 300 gives z = 254.9998, stored as 254 where flat ground gives
        // 255.
        for (int r = 0; r < gentle.height; ++r)
            for (int c = 0; c < gentle.width; ++c)
                gentle.samples[static_cast<std::size_t>(r) * gentle.width + c] =
                    static_cast<std::uint16_t>(c < 20 ? 100 : 100 + (c - 20) / 9 + r / 4);
        pictures.push_back(gentle);
    }
    for (const Heights& heights : pictures) {
        std::vector<std::uint8_t> storage;
        const HeightView view = heights.view(storage);
        for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
            for (int depth : {8, 16})
                for (double level : {1.0, 0.01, -7.0, 300.0})
                    for (Method method : {Method::kTable, Method::kDirect, Method::kPortableTable}) {
                        const NormalOptions options = optionsOf(kernel, EdgeMode::kClamp, true, depth, false, level);
                        Image expected, actual;
                        ASSERT_TRUE(generateNormalMapReference(view, options, expected));
                        // Two threads for each method, so the clamped first and last rows fall to
                        // the two ends of the split.
                        ASSERT_TRUE(generateNormalMap(view, options, actual, {method, 2}));
                        ASSERT_EQ(bytesOf(actual), bytesOf(expected))
                            << view.bitsPerSample << "-bit " << view.width << " x " << view.height << ", "
                            << describe(options) << ", method " << static_cast<int>(method);
                    }
    }
}

// Terrain-like heights: a ramp folded into ridges, plus noise that at 16 bits
// fills the low byte.
Heights terrainHeights(int width, int height, int bits, std::uint32_t seed) {
    std::mt19937 random(seed);
    Heights h{width, height, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(width) * height)};
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // A sawtooth that gains 3 a row and 5 a column and starts over after 511.
            const int folded = (r * 3 + c * 5) % 512;
            // The upper half of the sawtooth is mirrored, so the height climbs to 255 and falls
            // back: 300 becomes 511 - 300 = 211. The noise of -3 to 3 could leave the byte range
            // at both ends, hence the limits.
            const int ridge =
                std::min(255, std::max(0, (folded < 256 ? folded : 511 - folded) + static_cast<int>(random() % 7) - 3));
            // At 16 bits the ridge fills the high byte and a second draw the low one, at most 255
            // * 256 + 255 = 65535. The extra draw means that equal seeds give different noise at 8
            // and 16 bits.
            h.samples[static_cast<std::size_t>(r) * width + c] =
                static_cast<std::uint16_t>(bits == 8 ? ridge : ridge * 256 + static_cast<int>(random() % 256));
        }
    return h;
}

// Enough pixels that many of the 8-bit samples' unrounded values land within
// a few float steps of an integer, where an estimated length would truncate
// the other way: the bumpiness levels span the range the estimate takes and
// step just outside it.
TEST(GenerateWithOptions, LargePicturesMatchTheReferenceForEveryBumpiness) {
    // 0x1p-30 and 0x1p30 are the ends of the range. 0x1.fffffep-31 is the float just below the
    // first and 0x1.000002p30 the float just above the second, so both sides of each limit are
    // tried.
    const double levels[] = {1, 0.05, -3, 40, 0x1p-30, 0x1p30, 0x1.fffffep-31, 0x1.000002p30};
    const Heights pictures[] = {terrainHeights(509, 200, 16, 3), randomHeights(257, 160, 16, 4),
                                terrainHeights(509, 200, 8, 5), randomHeights(257, 160, 8, 6)};
    CaseSample sample(4);
    for (const Heights& heights : pictures) {
        std::vector<std::uint8_t> storage;
        const HeightView view = heights.view(storage);
        for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
            for (bool yDown : {false, true})
                for (double level : levels) {
                    if (!sample.take()) continue;
                    // yDown also switches the alpha on, which covers both the 3-byte and the
                    // 4-byte layout without doubling the runs.
                    const NormalOptions options = optionsOf(kernel, EdgeMode::kWrap, yDown, 8, yDown, level);
                    Image expected, actual;
                    ASSERT_TRUE(generateNormalMapReference(view, options, expected));
                    ASSERT_TRUE(generateNormalMap(view, options, actual, {Method::kDirect, 4}));
                    ASSERT_EQ(bytesOf(actual), bytesOf(expected)) << view.bitsPerSample << "-bit " << view.width
                                                                  << " x " << view.height << ", " << describe(options);
                }
    }
}

// Samples 257 v at 16 bits give the bytes of the 8-bit picture v, whatever
// the bumpiness and options, alpha included.
TEST(GenerateWithOptions, SixteenBitSamplesOf257TimesVGiveTheEightBitResult) {
    const double inf = std::numeric_limits<double>::infinity();
    const double levels[] = {0, -0.0, 1, -1, 2.5, -3, 0.001, 1e-45, 3.4e38, 1e39, -1e39, inf, -inf, std::nan("")};
    // The four seeds pair each edge mode with each y direction: odd seeds wrap, even ones clamp,
    // and 3 and 4 point y down. Widths run from 24 to 27, so the remainder after whole vectors
    // differs as well.
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        const Heights eight = randomHeights(23 + static_cast<int>(seed), 7, 8, seed);
        Heights sixteen = eight;
        sixteen.bits = 16;
        // 257 spreads the 8-bit range exactly over the 16-bit one: 255 * 257 = 65535, so no sample
        // overflows. Slopes of 16-bit heights are divided by 257 again, which brings back the
        // 8-bit slope.
        for (auto& v : sixteen.samples) v = static_cast<std::uint16_t>(v * 257);
        std::vector<std::uint8_t> storage8, storage16;
        const HeightView view8 = eight.view(storage8), view16 = sixteen.view(storage16);
        for (double level : levels)
            for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
                for (const auto& [depth, alpha] : {std::pair{8, false}, std::pair{16, false}, std::pair{8, true}}) {
                    const NormalOptions options =
                        optionsOf(kernel, seed % 2 ? EdgeMode::kWrap : EdgeMode::kClamp, seed > 2, depth, alpha, level);
                    Image from8, from16, reference16;
                    ASSERT_TRUE(generateNormalMap(view8, options, from8));
                    ASSERT_TRUE(generateNormalMap(view16, options, from16));
                    ASSERT_TRUE(generateNormalMapReference(view16, options, reference16));
                    ASSERT_EQ(bytesOf(from16), bytesOf(from8)) << "seed " << seed << ", " << describe(options);
                    // The reference must agree as well; otherwise the default path could treat
                    // both depths alike and yet differ from the plain computation.
                    ASSERT_EQ(bytesOf(reference16), bytesOf(from8)) << "seed " << seed << ", " << describe(options);
                }
    }
}

// The view's strides pick the height from interleaved samples: the red of
// 8-bit triples, the first of 16-bit quadruples, and the old entry point.
TEST(GenerateWithOptions, StridedViewsReadOneSamplePerPixel) {
    const int width = 37, height = 5;
    const Heights heights = randomHeights(width, height, 16, 9);
    // The three other samples of each quadruple hold a constant filler, so a wrong stride would
    // read it as a height and change the slopes.
    std::vector<std::uint16_t> rgba(4 * heights.samples.size(), 0xABCD);
    for (std::size_t i = 0; i < heights.samples.size(); ++i) rgba[4 * i] = heights.samples[i];
    // Strides count bytes, not samples: four 16-bit samples make 8 bytes a pixel and 8 * width a
    // row.
    const HeightView strided{reinterpret_cast<const std::uint8_t*>(rgba.data()), width, height, 8 * width, 8, 16};
    std::vector<std::uint8_t> storage;
    const HeightView dense = heights.view(storage);
    const NormalOptions options = optionsOf(SlopeKernel::kSobel, EdgeMode::kClamp, false, 16, true, 3);
    Image fromStrided, fromDense;
    // The strided view runs on two threads and the dense one on one, so the stride is also used to
    // find the rows at which a later part starts.
    ASSERT_TRUE(generateNormalMap(strided, options, fromStrided, {Method::kAuto, 2}));
    ASSERT_TRUE(generateNormalMap(dense, options, fromDense, {Method::kAuto, 1}));
    EXPECT_EQ(bytesOf(fromStrided), bytesOf(fromDense));

    const Image triples = randomHeightmap(width, height, 10);
    // The row stride comes from rowBytes() and the pixel stride is 3. The view starts at the first
    // byte of the first triple, which is the red one.
    const HeightView red{triples.pixels.get(), width, height, static_cast<std::ptrdiff_t>(triples.rowBytes()), 3, 8};
    Image fromView, fromImage;
    ASSERT_TRUE(generateNormalMap(red, NormalOptions{}, fromView));
    // Default options have to mean the same as the entry point that takes an Image and a bumpiness
    // of 1.0: wrapped edges, the same kernel, depth 8 and no alpha.
    ASSERT_TRUE(generateNormalMap(triples, 1.0, fromImage));
    EXPECT_EQ(bytesOf(fromView), bytesOf(fromImage));
}

TEST(GenerateWithOptions, AlphaHoldsTheHeight) {
    const Heights eight{3, 1, 8, {0, 128, 255}};
    // 128 and 129 straddle a rounding limit. At depth 8 the height is divided by 257 and rounded
    // to the nearest: 128 / 257 = 0.498 -> 0 and 129 / 257 = 0.502 -> 1, while 32768 / 257 =
    // 127.502 -> 128.
    const Heights sixteen{5, 1, 16, {0, 128, 129, 32768, 65535}};
    struct Case {
        const Heights* heights;
        int depth;
        std::vector<int> alpha;
    };
    // Going from 8 to 16 bits multiplies by 257, so 128 becomes 32896 and 255 becomes 65535. With
    // equal sizes the height passes through unchanged.
    for (const Case& c : {Case{&eight, 8, {0, 128, 255}}, Case{&eight, 16, {0, 32896, 65535}},
                          Case{&sixteen, 8, {0, 0, 1, 128, 255}}, Case{&sixteen, 16, {0, 128, 129, 32768, 65535}}}) {
        std::vector<std::uint8_t> storage;
        const HeightView view = c.heights->view(storage);
        Image normalMap;
        ASSERT_TRUE(
            generateNormalMap(view, optionsOf(SlopeKernel::kCentral, EdgeMode::kWrap, false, c.depth, true), normalMap));
        ASSERT_EQ(normalMap.channels(), 4);
        for (int column = 0; column < view.width; ++column)
            EXPECT_EQ(samplesAt(normalMap, 0, column)[3], c.alpha[column])
                << view.bitsPerSample << "-bit heights, depth " << c.depth << ", column " << column;
    }
}

// Rows handed to the row encoder one at a time, bottom row first, give the
// whole picture's rows: nothing in it depends on the order.
TEST(NormalRowEncoder, RowsInAnyOrderGiveTheWholePictureRows) {
    for (int bits : {8, 16}) {
        const Heights heights = randomHeights(75, 6, bits, 20 + bits);
        std::vector<std::uint8_t> storage;
        const HeightView view = heights.view(storage);
        for (Method method : {Method::kTable, Method::kDirect}) {
            const NormalOptions options = optionsOf(SlopeKernel::kCentral, EdgeMode::kClamp, true, 16, false, 0.5);
            Image whole;
            ASSERT_TRUE(generateNormalMap(view, options, whole, {method, 1}));
            // One encoder serves all the rows of the picture. It is built from the sample size and
            // the width and sees no heights until encodeRow gets them.
            const NormalRowEncoder encoder(options, bits, view.width, method);
            ASSERT_TRUE(encoder.valid());
            // The caller provides the output buffer, so the encoder's row size must agree with the
            // picture's before a row is written.
            ASSERT_EQ(encoder.rowBytes(), whole.rowBytes());
            std::vector<std::uint8_t> out(encoder.rowBytes() + 8);
            // encodeRow takes three row pointers and does not know where the picture ends, so the
            // caller applies the edge mode down the picture: row -1 becomes row 0, and row 6 of 6
            // becomes row 5. Wrapping would need a different rule here.
            auto rowAt = [&](int r) { return view.data + view.rowStride * std::clamp(r, 0, view.height - 1); };
            // Going upwards shows that a row does not lean on anything left over from the row
            // above it.
            for (int r = view.height - 1; r >= 0; --r) {
                encoder.encodeRow(rowAt(r - 1), rowAt(r), rowAt(r + 1), out.data());
                // The buffer has 8 bytes more than a row, and the comparison stops at rowBytes().
                ASSERT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + encoder.rowBytes()),
                          std::vector<std::uint8_t>(whole.row(r), whole.row(r) + whole.rowBytes()))
                    << bits << "-bit, row " << r;
            }
        }
    }
}

// Stretches of nearly flat, gently sloping and rough heights, of lengths
// that make the direct path switch between looking pixels up and computing
// them, through the encoder of a small picture and through one built for a
// large picture (whose table of gentle slopes is larger). At bumpiness 1
// the wider kernels meet slopes whose samples are exact integers.
TEST(NormalRowEncoder, StretchesOfGentleAndRoughHeightsMatchTheReference) {
    for (int bits : {8, 16}) {
        std::mt19937 random(static_cast<std::uint32_t>(bits));
        const int width = 611, height = 10;
        Heights heights{width, height, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(width) * height)};
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                // Stretches are 90 + 13 * r columns long and cycle through the three kinds. Row 0
                // is flat in columns 0 to 89, sloping up to 179 and rough up to 269. Row 9 has
                // stretches of 207 columns and starts at 369 / 207 = 1, in a slope, so the changes
                // fall in different columns from row to row.
                const int stretch = (c + 41 * r) / (90 + 13 * r) % 3;
                // One draw a pixel, whatever the stretch, keeps the random sequence in step with
                // the pixel's position.
                const unsigned noise = random();
                int v = 120 + static_cast<int>(noise % 3);                                        // nearly flat
                // The climb gets steeper down the picture: row 0 gains 2 heights in 3 columns and
                // row 9 gains 11. The remainder sends the slope back to 0 at 200, a sudden drop in
                // the middle of a gentle stretch.
                if (stretch == 1) v = (c * (r + 2) / 3 + static_cast<int>(noise % 5)) % 200;  // slopes
                if (stretch == 2) v = static_cast<int>(noise % 256);                         // rough
                // At 16 bits the top byte of the same draw adds 0 to 3, which moves samples off
                // the multiples of 257 so that the slopes are not just those of the 8-bit picture.
                heights.samples[static_cast<std::size_t>(r) * width + c] =
                    static_cast<std::uint16_t>(bits == 8 ? v : v * 257 + static_cast<int>(noise >> 24) % 4);
            }
        std::vector<std::uint8_t> storage;
        const HeightView view = heights.view(storage);
        auto rowAt = [&](int r) { return view.data + view.rowStride * std::clamp(r, 0, view.height - 1); };
        for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
            for (bool yDown : {false, true})
                for (double level : {1.0, 0.75, -2.0, 0.0, 1e39}) {
                    const NormalOptions options = optionsOf(kernel, EdgeMode::kClamp, yDown, 8, yDown, level);
                    Image expected;
                    ASSERT_TRUE(generateNormalMapReference(view, options, expected));
                    // The second encoder is told of 2^20 rows though it is given the same 10. The
                    // height may change which tables it prepares, but not a byte of what it
                    // writes.
                    for (std::uint64_t pictureHeight : {std::uint64_t{height}, std::uint64_t{1} << 20}) {
                        const NormalRowEncoder encoder(options, bits, width, Method::kDirect, pictureHeight);
                        ASSERT_TRUE(encoder.valid());
                        // This buffer is exactly one row long, so the whole of it takes part in
                        // the comparison.
                        std::vector<std::uint8_t> out(encoder.rowBytes());
                        for (int r = 0; r < height; ++r) {
                            encoder.encodeRow(rowAt(r - 1), rowAt(r), rowAt(r + 1), out.data());
                            ASSERT_EQ(out, std::vector<std::uint8_t>(expected.row(r), expected.row(r) + expected.rowBytes()))
                                << bits << "-bit, row " << r << ", " << describe(options) << ", encoder for "
                                << pictureHeight << " rows";
                        }
                    }
                }
    }
}

// The normal map in x, y, z order: the z, y, x map with its first and third
// samples swapped, alpha left last, from every path (the table's entries,
// the gentle slopes' table, the estimate, the exact vector steps, the
// portable loops and the border columns) and from the reference.
TEST(GenerateWithOptions, XyzOrderSwapsTheFirstAndThirdSamples) {
    auto swapped = [](const Image& zyx) {
        std::vector<std::uint8_t> bytes = bytesOf(zyx);
        // Bytes in one sample, 1 or 2. The third sample starts two samples into the pixel, so at
        // depth 16 bytes 0 and 1 change places with 4 and 5, and an alpha at 6 and 7 stays where
        // it is.
        const std::size_t sample = static_cast<std::size_t>(zyx.bitsPerSample()) / 8;
        // Steps pixel by pixel through the whole buffer, which works because no padding separates
        // the rows.
        for (std::size_t at = 0; at < bytes.size(); at += zyx.pixelBytes())
            for (std::size_t k = 0; k < sample; ++k) std::swap(bytes[at + k], bytes[at + 2 * sample + k]);
        return bytes;
    };
    // Gentle, sloping and rough stretches, and a small random picture.
    Heights stretches{611, 6, 8, std::vector<std::uint16_t>(611 * 6)};
    std::mt19937 random(7);
    for (int r = 0; r < stretches.height; ++r)
        for (int c = 0; c < stretches.width; ++c) {
            // Stretches are 90 columns long in every row and start 41 columns earlier with each
            // row down, so a pixel and the ones above and below it can lie in different kinds of
            // stretch.
            const int stretch = (c + 41 * r) / 90 % 3;
            const unsigned noise = random();
            const int v = stretch == 0   ? 120 + static_cast<int>(noise % 3)
                          : stretch == 1 ? (c * (r + 2) / 3) % 200
                                         : static_cast<int>(noise % 256);
            stretches.samples[static_cast<std::size_t>(r) * stretches.width + c] = static_cast<std::uint16_t>(v);
        }
    Heights stretches16 = stretches;
    stretches16.bits = 16;
    // Goes on with the generator that filled the 8-bit picture, so this must come after that loop
    // for the heights to stay the same from run to run.
    for (auto& v : stretches16.samples) v = static_cast<std::uint16_t>(v * 257 + random() % 4);
    const Heights pictures[] = {stretches, stretches16, randomHeights(37, 3, 8, 5), randomHeights(9, 2, 16, 6)};
    const GeneratorOptions generators[] = {
        {Method::kDirect, 1}, {Method::kTable, 1}, {Method::kPortableTable, 1}, {Method::kAuto, 2}};
    for (const Heights& heights : pictures) {
        std::vector<std::uint8_t> storage;
        const HeightView view = heights.view(storage);
        auto rowAt = [&](int r) { return view.data + view.rowStride * std::clamp(r, 0, view.height - 1); };
        for (SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
            for (int depth : {8, 16})
                for (bool alpha : {false, true}) {
                    // alpha also sets the y direction, so both directions are covered without a
                    // loop of their own.
                    NormalOptions options = optionsOf(kernel, EdgeMode::kClamp, alpha, depth, alpha, 1.5);
                    const std::string name = std::to_string(heights.bits) + "-bit " + std::to_string(heights.width) +
                                             " x " + std::to_string(heights.height) + ", " + describe(options);
                    Image zyx;
                    ASSERT_TRUE(generateNormalMapReference(view, options, zyx));
                    // The expected bytes are derived from the z, y, x reference and not from the
                    // x, y, z one, so the reference's own handling of the order is put to the test
                    // too.
                    const std::vector<std::uint8_t> expected = swapped(zyx);
                    // Set after the z, y, x map is made: from here on, the same options differ in
                    // the sample order alone.
                    options.order = SampleOrder::kXyz;
                    Image reference;
                    ASSERT_TRUE(generateNormalMapReference(view, options, reference));
                    EXPECT_EQ(bytesOf(reference), expected) << name << ", reference";
                    for (const GeneratorOptions& generator : generators) {
                        Image actual;
                        ASSERT_TRUE(generateNormalMap(view, options, actual, generator));
                        EXPECT_EQ(bytesOf(actual), expected)
                            << name << ", method " << static_cast<int>(generator.method);
                    }
                    // As rows of a large picture, which get the larger gentle table.
                    const NormalRowEncoder encoder(options, heights.bits, heights.width, Method::kDirect,
                                                   std::uint64_t{1} << 20);
                    std::vector<std::uint8_t> row(encoder.rowBytes());
                    for (int r = 0; r < heights.height; ++r) {
                        encoder.encodeRow(rowAt(r - 1), rowAt(r), rowAt(r + 1), row.data());
                        // Row r starts at r * rowBytes() in the expected bytes, again because the
                        // rows are stored without padding.
                        const auto begin = expected.begin() + static_cast<std::ptrdiff_t>(row.size()) * r;
                        EXPECT_TRUE(std::equal(row.begin(), row.end(), begin)) << name << ", large picture, row " << r;
                    }
                }
    }
}

TEST(GenerateWithOptions, RefusesViewsAndOptionsItCannotServe) {
    std::vector<std::uint8_t> pixels(16, 1);
    // A view that can be served, 4 x 4 bytes filling the 16-byte buffer, so in the case that uses
    // it the depth of 12 is the reason for the refusal.
    const HeightView good{pixels.data(), 4, 4, 4, 1, 8};
    struct Case {
        std::string name;
        HeightView view;
        int depth;
    };
    // Each case breaks one rule and keeps the rest valid. The 12-bit view, for one, has 2 x 2
    // samples of 2 bytes, well inside the buffer.
    const std::vector<Case> cases = {
        {"12-bit samples", {pixels.data(), 2, 2, 4, 2, 12}, 8},
        {"no data", {nullptr, 4, 4, 4, 1, 8}, 8},
        {"zero width", {pixels.data(), 0, 4, 4, 1, 8}, 8},
        {"depth 12", good, 12},
    };
    for (const Case& c : cases) {
        NormalOptions options;
        options.depth = c.depth;
        Image normalMap;
        EXPECT_FALSE(generateNormalMap(c.view, options, normalMap)) << c.name;
        // A refused request must leave the output without pixels, not with a half-made map.
        EXPECT_TRUE(normalMap.empty()) << c.name;
        // The reference has to refuse the same input; otherwise the comparison tests could not
        // treat the two functions alike.
        EXPECT_FALSE(generateNormalMapReference(c.view, options, normalMap)) << c.name;
    }
}

}  // namespace
}  // namespace bumpnorm
