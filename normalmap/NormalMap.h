#pragma once

// The normal-map generator: heights in, encoded unit normals out.
//
// A pixel's slopes gx and gy are its kernel's numerators over the divisor
// (normalmap/NormalOptions.h), rounded to single precision: gx grows as the
// height falls to the right, gy as it falls towards the top row. With bz
// the bumpiness rounded to single precision, len = sqrt(bumpiness bz + gy^2
// + gx^2) (in double, then rounded to single) and the normal is
// (gx / len, gy / len, bz / len), each quotient in double rounded to
// single: x points right, y up the picture, z out of the surface, and a
// larger bumpiness gives a flatter map. yDown stores -y instead.
//
// Each component n is stored as the integer part of (n + 1) / 2 x 255 (the
// product in double, rounded to single), clamped to 0..255, not-a-number
// (a flat area with bumpiness 0) giving 0: encodeComponent. With depth 16
// it is (n + 1) / 2 x 65535 the same way, clamped to 0..65535
// (encodeComponent16). A sample v reads back as n = 2 v / 255 - 1
// (2 v / 65535 - 1); 0 is stored as 127 (32767) and 1 as 255 (65535).
//
// A pixel's samples come z, y, x (SampleOrder::kZyx, the default: a BMP
// file, whose triples are blue, green, red, then shows x in red, y in green
// and z in blue) or x, y, z (kXyz), and with alphaHeight the height last as
// alpha (heightAsAlpha: the height itself at the same depth, (h 255 +
// 32767) / 65535 from 16 to 8 bits, h 257 from 8 to 16). 16-bit samples are
// in the machine's byte order. Every path (the per-pixel reference, the
// table, the vector code) gives the same bytes; docs/arithmetic.md has the
// steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Image.h"
#include "normalmap/NormalOptions.h"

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


// The unit normal of one pixel from its two slopes (already divided by the
// kernel's divisor and rounded to single precision).
UnitNormal unitNormalFromSlopes(float gx, float gy, double bumpiness);

struct KernelWeights;

// The unit normal of one pixel from its kernel's two numerators (exact
// integers): each divided by the divisor in double precision and rounded to
// single, then unitNormalFromSlopes, then y negated with options.yDown.
UnitNormal normalFromNumerators(int numeratorX, int numeratorY, const KernelWeights& weights,
                                const NormalOptions& options);

// A unit-vector component as a 16-bit sample, in the same steps as
// encodeComponent: 0 gives 32767, 1 gives 65535, -1 and not-a-number give 0.
std::uint16_t encodeComponent16(float n);

// The kernel's side weights (a, b, a) and divisor d for heights of
// bitsPerSample bits (d is 257 times larger for 16 bits, so that samples
// 257 v give the slopes of the 8-bit picture v).
struct KernelWeights {
    int side, middle, divisor;
};
KernelWeights kernelWeights(SlopeKernel kernel, int bitsPerSample);

// The alpha sample that holds height h (of bitsPerSample bits) in an output
// of outputDepth bits: h itself at the same depth, (h 255 + 32767) / 65535
// from 16 to 8 bits, h 257 from 8 to 16 bits.
unsigned heightAsAlpha(unsigned h, int bitsPerSample, int outputDepth);

// The record layout of a normal map: 24, 32, 48 or 64 bits per pixel.
int normalMapBitsPerPixel(const NormalOptions& options);

// encodeNormal for every pair of differences, for one bumpiness, packed as
// z | y << 8 | x << 16 at (downMinusUp + 255) * 511 + leftMinusRight + 255.
// Null when memory runs out. generateNormalMap fills the same table, but only
// as far as the picture's differences reach.
std::unique_ptr<std::uint32_t[]> buildNormalTable(double bumpiness, unsigned threads = 1);

struct GeneratorOptions {
    enum class Method {
        kAuto,           // the table for pictures large enough to repay building it
        kDirect,         // the arithmetic for every pixel, in vector registers where the
                         // processor has them
        kTable,          // one encodeNormal per possible pair of differences, then lookups,
                         // with vector instructions where the processor has them
        kPortableTable,  // the same lookups without processor-specific instructions
    };
    // The table serves 8-bit heights with the central kernel; for every other
    // picture and kernel the table methods compute each pixel directly
    // (kPortableTable then without processor-specific instructions).
    Method method = Method::kAuto;
    // 0: one thread per available processor, for pictures large enough to
    // repay starting them. The result never depends on the count.
    unsigned threads = 0;
};

class LazyNormalTable;

// Turns rows of heights into rows of a normal map, for one set of options,
// sample size and width. Built once per picture; encodeRow is thread-safe,
// so one encoder serves every thread and the rows may come in any order
// (for a picture read row by row, say).
class NormalRowEncoder {
public:
    // bitsPerSample (8 or 16) is the heights'. pictureHeight only helps kAuto
    // decide whether a table repays its building; 0 means a large picture.
    NormalRowEncoder(const NormalOptions& options, int bitsPerSample, int width,
                     GeneratorOptions::Method method = GeneratorOptions::Method::kAuto,
                     std::uint64_t pictureHeight = 0);
    ~NormalRowEncoder();
    NormalRowEncoder(const NormalRowEncoder&) = delete;
    NormalRowEncoder& operator=(const NormalRowEncoder&) = delete;

    // Whether the options and sample size are ones this encoder handles
    // (depth 8 or 16, heights of 8 or 16 bits, a width of at least 1).
    bool valid() const { return valid_; }
    int width() const { return width_; }
    // Of the output row: 24, 32, 48 or 64, as normalMapBitsPerPixel says.
    int bitsPerPixel() const { return bitsPerPixel_; }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width_) * static_cast<unsigned>(bitsPerPixel_) / 8; }

    // One output row from the dense height rows r - 1, r and r + 1 (width
    // samples each, std::uint8_t or std::uint16_t as bitsPerSample says;
    // the caller picks those rows by the edge rule, the columns' edge rule
    // is applied here). out receives rowBytes() bytes: z, y, x (x, y, z with
    // SampleOrder::kXyz) and the height as alpha per pixel, 16-bit samples in
    // the machine's byte order.
    // 16-bit rows, and out at depth 16, are aligned for std::uint16_t.
    void encodeRow(const void* up, const void* here, const void* down, std::uint8_t* out) const;

    // The same row as unit vectors, before encoding: width() of them, ny
    // already negated with options.yDown. encodeComponent (encodeComponent16
    // at depth 16) of their components gives encodeRow's samples.
    void unitNormalRow(const void* up, const void* here, const void* down, UnitNormal* out) const;

private:
    enum class Path { kVectorTable, kPortableTable, kDirect, kPortableDirect };
    template <typename Entry>
    void encodeRowWithTable(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down,
                            std::uint8_t* out) const;
    template <typename Height>
    void unitNormalRowOf(const Height* up, const Height* here, const Height* down, UnitNormal* out) const;
    template <typename Height>
    void encodeRowDirect(const Height* up, const Height* here, const Height* down, std::uint8_t* out) const;
    void fillGentleTable(int radius);

    NormalOptions options_;
    int bitsPerSample_;
    int width_;
    int bitsPerPixel_;
    bool valid_;
    Path path_ = Path::kDirect;
    std::unique_ptr<std::uint32_t[]> table8_;   // 8-bit output entries
    std::unique_ptr<std::uint64_t[]> table16_;  // 16-bit output entries
    std::unique_ptr<LazyNormalTable> lazy_;
    std::unique_ptr<std::uint32_t[]> gentle_;  // 8-bit samples of gentle slopes, for the direct path
    int gentleRadius_ = 0;                      // the largest numerator magnitude in gentle_
};

// Calls visit(r, normals, heights) for the rows first .. end - 1 of heights,
// in order: normals holds the row's width unit vectors (as unitNormalRow
// makes them), heights the row's dense heights (std::uint8_t or
// std::uint16_t as the view's bitsPerSample says). encoder must be made for
// the view's sample size and width. False when memory for the row window
// runs out.
using UnitNormalRowVisitor = void (*)(void* context, int row, const UnitNormal* normals, const void* heights);
bool visitUnitNormalRows(const HeightView& heights, const NormalOptions& options, const NormalRowEncoder& encoder,
                         int first, int end, UnitNormalRowVisitor visit, void* context);

// Fills normalMap, which must be empty, with one encoded normal per pixel of
// heights: z, y, x samples, or x, y, z as options.order says (and the height
// as alpha when options.alphaHeight)
// of options.depth bits. False when memory for the normal map runs out or
// the view or options are not ones NormalRowEncoder handles.
bool generateNormalMap(const HeightView& heights, const NormalOptions& options, Image& normalMap,
                       const GeneratorOptions& generator = {});

// The same result computed in the plainest way, pixel by pixel: the
// yardstick for the fast paths.
bool generateNormalMapReference(const HeightView& heights, const NormalOptions& options, Image& normalMap);

// Fills normalMap, which must be empty, with one encoded normal per pixel of
// heightmap (heights are the first byte of each triple). Neighbours wrap
// around the edges. False only when memory for the normal map runs out.
bool generateNormalMap(const Image& heightmap, double bumpiness, Image& normalMap,
                       const GeneratorOptions& options = {});

// The same result computed in the plainest way, pixel by pixel with
// wrapIndex: the yardstick for the fast paths.
bool generateNormalMapReference(const Image& heightmap, double bumpiness, Image& normalMap);

}  // namespace bumpnorm
