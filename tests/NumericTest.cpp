#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/bmp/BmpFormat.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm {
namespace {

TEST(WrapIndex, StepsOutsideTheRangeLandOnTheOppositeSide) {
    struct Case {
        int k, n, expected;
    };
    for (const Case& c : {Case{-1, 5, 4}, Case{5, 5, 0}, Case{0, 5, 0}, Case{4, 5, 4}, Case{2, 5, 2}, Case{-1, 1, 0},
                          Case{1, 1, 0}, Case{0, 1, 0}}) {
        EXPECT_EQ(wrapIndex(c.k, c.n), c.expected) << "k=" << c.k << " n=" << c.n;
    }
}

TEST(ClampToRange, LimitsAndTurnsNotANumberIntoTheLowBound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value, expected;
    };
    for (const Case& c : {Case{-1.0f, 0.0f}, Case{0.0f, 0.0f}, Case{12.5f, 12.5f}, Case{255.0f, 255.0f},
                          Case{255.5f, 255.0f}, Case{inf, 255.0f}, Case{-inf, 0.0f}, Case{nan, 0.0f}}) {
        EXPECT_EQ(clampToRange(c.value, 0.0f, 255.0f), c.expected) << "value=" << c.value;
    }
}

TEST(EncodeComponent, MapsMinusOneToOneOntoBytesByTruncation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float n;
        int expected;
    };
    for (const Case& c : {Case{0.0f, 127}, Case{1.0f, 255}, Case{-1.0f, 0}, Case{0.70710677f, 217},
                          Case{-0.70710677f, 37}, Case{2.0f, 255}, Case{-3.0f, 0}, Case{nan, 0}, Case{-0.0f, 127}}) {
        EXPECT_EQ(encodeComponent(c.n), c.expected) << "n=" << c.n;
    }
}

TEST(EncodeComponent16, MapsMinusOneToOneOntoSixteenBitsByTruncation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float n;
        int expected;
    };
    // 0.70710677 gives 55937.2; 1 - 2^-24 rounds to 65535 in single precision.
    for (const Case& c : {Case{0.0f, 32767}, Case{1.0f, 65535}, Case{-1.0f, 0}, Case{0.70710677f, 55937},
                          Case{-0.70710677f, 9597}, Case{0.99999994f, 65535}, Case{-0.99999994f, 0}, Case{2.0f, 65535},
                          Case{-3.0f, 0}, Case{inf, 65535}, Case{-inf, 0}, Case{nan, 0}, Case{-0.0f, 32767}}) {
        EXPECT_EQ(encodeComponent16(c.n), c.expected) << "n=" << c.n;
    }
}

TEST(HeightAsAlpha, KeepsOrRescalesTheHeight) {
    struct Case {
        unsigned h;
        int bits, depth;
        unsigned expected;
    };
    for (const Case& c : {Case{0, 8, 8, 0}, Case{200, 8, 8, 200}, Case{255, 8, 16, 65535}, Case{1, 8, 16, 257},
                          Case{65535, 16, 8, 255}, Case{128, 16, 8, 0}, Case{129, 16, 8, 1}, Case{32767, 16, 8, 127},
                          Case{32768, 16, 8, 128}, Case{54321, 16, 16, 54321}}) {
        EXPECT_EQ(heightAsAlpha(c.h, c.bits, c.depth), c.expected) << c.h << " from " << c.bits << " to " << c.depth;
    }
}

TEST(RowStride, RoundsRowsUpToWholeWords) {
    struct Case {
        std::uint64_t width;
        std::uint32_t bits;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{1, 24, 4}, Case{4, 24, 12}, Case{5, 24, 16}, Case{1, 8, 4}, Case{4, 8, 4}, Case{6, 8, 8},
                          Case{127, 1, 16}, Case{127, 4, 64}, Case{3, 16, 8}, Case{3, 32, 12}}) {
        EXPECT_EQ(rowStride(c.width, c.bits), c.expected) << c.width << " pixels of " << c.bits << " bits";
    }
}

}  // namespace
}  // namespace bumpnorm
