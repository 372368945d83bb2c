#include "check/Terraces.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bumpnorm::check {
namespace {

// Mean squares from 2^kLowestOctave up (a block's smallest nonzero mean
// square is 1 / 112, its largest 65535^2), kBinsPerOctave bins an octave.
constexpr int kBinsPerOctave = 64;
constexpr int kLowestOctave = -8;
constexpr int kOctaves = 42;

int binOf(double meanSquare) {
    const int bin = static_cast<int>(std::floor((std::log2(meanSquare) - kLowestOctave) * kBinsPerOctave));
    return std::clamp(bin, 0, kOctaves * kBinsPerOctave - 1);
}

double binCentre(int bin) {
    return std::exp2((bin + 0.5) / kBinsPerOctave + kLowestOctave);
}

}  // namespace

TerraceScan::TerraceScan(std::int32_t width, std::int32_t height, unsigned top)
    : width_(static_cast<std::size_t>(width)),
      height_(static_cast<std::size_t>(height)),
      histogram_(static_cast<std::size_t>(top) + 1, 0),
      previous_(width_, 0),
      blockSquares_((width_ + kTerraceBlock - 1) / kTerraceBlock, 0.0),
      blockPairs_(blockSquares_.size(), 0),
      meanSquareBins_(static_cast<std::size_t>(kOctaves * kBinsPerOctave), 0) {}

void TerraceScan::addRow(const unsigned* heights) {
    const std::size_t r = row_++;
    const bool sameBand = r % kTerraceBlock != 0;
    for (std::size_t c = 0; c < width_; ++c) {
        const unsigned v = heights[c];
        ++histogram_[v];
        const std::size_t block = c / kTerraceBlock;
        if (c + 1 < width_) {
            const unsigned w = heights[c + 1];
            const unsigned d = v > w ? v - w : w - v;
            ++pairs_;
            changes_ += d != 0;
            if ((c + 1) % kTerraceBlock != 0) {
                blockSquares_[block] += static_cast<double>(d) * d;
                ++blockPairs_[block];
            }
        }
        if (r > 0) {
            const unsigned u = previous_[c];
            const unsigned d = v > u ? v - u : u - v;
            ++pairs_;
            changes_ += d != 0;
            if (sameBand) {
                blockSquares_[block] += static_cast<double>(d) * d;
                ++blockPairs_[block];
            }
        }
        previous_[c] = v;
    }
    if (r % kTerraceBlock == kTerraceBlock - 1 || row_ == height_) closeBand();
}

void TerraceScan::closeBand() {
    for (std::size_t b = 0; b < blockSquares_.size(); ++b) {
        if (blockPairs_[b] > 0) {
            if (blockSquares_[b] == 0.0) {
                ++flatBlocks_;
            } else {
                ++meanSquareBins_[static_cast<std::size_t>(binOf(blockSquares_[b] / blockPairs_[b]))];
            }
        }
        blockSquares_[b] = 0.0;
        blockPairs_[b] = 0;
    }
}

TerraceFigures TerraceScan::result() const {
    TerraceFigures figures;
    bool any = false;
    for (std::size_t v = 0; v < histogram_.size(); ++v) {
        if (histogram_[v] == 0) continue;
        if (!any) figures.low = static_cast<unsigned>(v);
        figures.high = static_cast<unsigned>(v);
        any = true;
        ++figures.levels;
    }
    unsigned step = 0;
    for (std::size_t v = figures.low; v < histogram_.size(); ++v)
        if (histogram_[v] != 0) step = std::gcd(step, static_cast<unsigned>(v) - figures.low);
    figures.step = step == 0 ? 1 : step;

    const double limit = kTerraceSteps * figures.step * kTerraceSteps * figures.step;
    std::uint64_t sloping = 0, gentle = 0;
    for (std::size_t bin = 0; bin < meanSquareBins_.size(); ++bin) {
        sloping += meanSquareBins_[bin];
        if (binCentre(static_cast<int>(bin)) <= limit) gentle += meanSquareBins_[bin];
    }
    figures.share = sloping == 0 ? 0.0 : static_cast<double>(gentle) / static_cast<double>(sloping);
    figures.terraced = sloping > 0 && figures.share >= kTerracedMinShare &&
                       static_cast<double>(changes_) >= kTerracedMinChanges * static_cast<double>(pairs_);
    return figures;
}

}  // namespace bumpnorm::check
