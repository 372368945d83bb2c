#pragma once

// The heights of a heightmap: their range, how many of the samples' levels
// they use, and whether they are terraced, read row by row.
//
// Terraces: the heights of a smooth surface rounded to whole steps, so that
// the rounding is a large part of every change between neighbours and the
// normal map shows the steps as contour lines. Told from the picture's own
// steps: over blocks of 8 x 8 texels, the root mean square of the
// differences between neighbours within the block, in steps (the step being
// the largest that divides every height's distance from the lowest: 257 for
// 8-bit heights stored in 16 bits). Blocks whose neighbours are all equal
// are flat and left out; the heightmap is terraced when at least
// kTerracedMinShare of the others change by at most kTerraceSteps steps a
// texel. The share moves little between pictures that look alike (see
// docs/check.md for its figures).

#include <cstdint>
#include <vector>

namespace bumpnorm::check {

constexpr int kTerraceBlock = 8;
constexpr double kTerraceSteps = 2.0;
constexpr double kTerracedMinShare = 0.75;
// Of all neighbouring pairs: a nearly flat picture has no terraces.
constexpr double kTerracedMinChanges = 0.001;

struct TerraceFigures {
    unsigned low = 0, high = 0;  // the lowest and highest sample
    unsigned step = 1;
    std::uint64_t levels = 0;    // distinct samples
    double share = 0.0;          // of the sloping blocks, those of at most kTerraceSteps
    bool terraced = false;
};

class TerraceScan {
public:
    // Samples of 0 to top (255 or 65535).
    TerraceScan(std::int32_t width, std::int32_t height, unsigned top);
    // The next row's width heights.
    void addRow(const unsigned* heights);
    TerraceFigures result() const;

private:
    void closeBand();

    std::size_t width_, height_;
    std::size_t row_ = 0;
    std::vector<std::uint64_t> histogram_;
    std::vector<unsigned> previous_;
    // The band of blocks being filled: per block, the summed squares of its
    // pairs' differences in samples, and its pair count.
    std::vector<double> blockSquares_;
    std::vector<std::uint32_t> blockPairs_;
    // The blocks' mean squares, by bins of a 64th of an octave, and the flat ones.
    std::vector<std::uint64_t> meanSquareBins_;
    std::uint64_t flatBlocks_ = 0;
    std::uint64_t pairs_ = 0, changes_ = 0;
};

}  // namespace bumpnorm::check
