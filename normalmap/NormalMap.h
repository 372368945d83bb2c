#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "image/Image.h"

namespace bumpnorm {

// k + n below 0, k - n at n or above, k otherwise: for indices at most one
// step outside 0..n-1, the index on the opposite side of a tiling picture.
int wrapIndex(int k, int n);

// low when value is below low or not a number, high above high.
float clampToRange(float value, float low, float high);

// Maps a unit-vector component from -1..1 to a byte, truncating: 0 gives 127,
// 1 gives 255, -1 gives 0, not-a-number gives 0.
std::uint8_t encodeComponent(float n);

// The three bytes stored for one pixel, in stored order z, y, x.
using EncodedNormal = std::array<std::uint8_t, 3>;

struct UnitNormal {
    float x, y, z;
};

// The unit normal of one pixel from its height differences: leftMinusRight is
// h(left) - h(right), downMinusUp is h(down) - h(up), each -255..255. This is
// the arithmetic that defines every output byte; the fast paths must agree
// with it bit for bit.
UnitNormal unitNormal(int leftMinusRight, int downMinusUp, double bumpiness);
// The same normal as stored bytes.
EncodedNormal encodeNormal(int leftMinusRight, int downMinusUp, double bumpiness);

// Height differences run from -255 to 255: 511 values each way.
constexpr int kMaxHeightDifference = 255;
constexpr int kNormalTableSpan = 2 * kMaxHeightDifference + 1;

// encodeNormal for every pair of differences, for one bumpiness, packed as
// z | y << 8 | x << 16 at (downMinusUp + 255) * 511 + leftMinusRight + 255.
// Null when memory runs out. generateNormalMap fills the same table, but only
// as far as the picture's differences reach.
std::unique_ptr<std::uint32_t[]> buildNormalTable(double bumpiness, unsigned threads = 1);

struct GeneratorOptions {
    enum class Method {
        kAuto,           // the table for pictures large enough to repay building it
        kDirect,         // encodeNormal for every pixel
        kTable,          // one encodeNormal per possible pair of differences, then lookups,
                         // with vector instructions where the processor has them
        kPortableTable,  // the same lookups without processor-specific instructions
    };
    Method method = Method::kAuto;
    // 0: one thread per available processor, for pictures large enough to
    // repay starting them. The result never depends on the count.
    unsigned threads = 0;
};

// Fills normalMap, which must be empty, with one encoded normal per pixel of
// heightmap (heights are the first byte of each triple). Neighbours wrap
// around the edges. False only when memory for the normal map runs out.
bool generateNormalMap(const Image& heightmap, double bumpiness, Image& normalMap,
                       const GeneratorOptions& options = {});

// The same result computed in the plainest way, pixel by pixel with
// wrapIndex: the yardstick for the fast paths.
bool generateNormalMapReference(const Image& heightmap, double bumpiness, Image& normalMap);

}  // namespace bumpnorm
