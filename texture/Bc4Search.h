#pragma once

// The endpoint searches behind the BC4 encoder: the exact squared error of
// every endpoint pair in a rectangle, computed in integers so that every
// instruction set finds the same pair.

#include <cstdint>

namespace bumpnorm::bc4 {

// The ways of evaluating pairs. All give the same errors and pick the same
// pair; they differ only in speed.
enum class Kernel { kPortable, kSse2, kAvx2 };

// The fastest kernel this processor runs.
Kernel fastestKernel();
bool kernelRuns(Kernel kernel);

// The 16 values of a block, scaled for the two palettes' integer errors.
struct Texels {
    alignas(32) std::int16_t times7[16];
    alignas(32) std::int16_t times5[16];
    alignas(32) std::int16_t above255Times5[16];  // 5 (255 - v)
};
Texels prepareTexels(const std::uint8_t values[16]);

// A pair and its error. Eight-value pairs (low < high, decoded from
// red0 = high, red1 = low) count 49 times the squared error, six-value
// pairs (low <= high, red0 = low, red1 = high) 25 times it.
struct PairError {
    std::uint32_t error = UINT32_MAX;
    int low = 0;
    int high = 0;
};

// The best pair with low in lowFirst, lowFirst + stride, .. up to lowLast
// and high likewise in highFirst..highLast (bounds within 0..255), the first of equal errors in the order low by low,
// then high by high. error stays UINT32_MAX when the rectangle holds no valid
// pair. Each texel takes its nearest palette value; of two equally near,
// either gives the same error.
PairError searchEight(const Texels& texels, int lowFirst, int lowLast, int highFirst, int highLast, int stride,
                      Kernel kernel);
PairError searchSix(const Texels& texels, int lowFirst, int lowLast, int highFirst, int highLast, int stride,
                    Kernel kernel);

// The palette position, counted from low, that value v takes between low and
// high in steps of (high - low) / steps (7 or 5), rounding halves up: the
// rule every kernel follows. span 0 gives 0.
inline int nearestStep(int v, int low, int span, int steps) {
    if (span == 0) return 0;
    int scaled = steps * (v - low);
    scaled = scaled < 0 ? 0 : (scaled > steps * span ? steps * span : scaled);
    return (2 * scaled + span) / (2 * span);
}

}  // namespace bumpnorm::bc4

namespace bumpnorm {
struct TwoChannelLevel;
}

namespace bumpnorm::bc4 {

// encodeBc4Block, encodeBc4BlockExhaustive and encodeBc5BlockRows with a
// chosen kernel (one that runs here), for tests that compare them.
void encodeBlock(const std::uint8_t values[16], std::uint8_t out[8], Kernel kernel, bool exhaustive);
void encodeLevelRows(const TwoChannelLevel& level, std::int32_t firstBlockRow, std::int32_t blockRows,
                     std::uint8_t* out, Kernel kernel);

}  // namespace bumpnorm::bc4
