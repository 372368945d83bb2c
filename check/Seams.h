#pragma once

// Whether a picture tiles: with the picture repeated, do the texels across
// each seam differ as neighbours in the interior do, and (for normal maps)
// do the heights the vectors' slopes add up to meet across the seams? The
// picture is read row by row, top first.

#include <cstdint>
#include <vector>

namespace bumpnorm::check {

// A seam, or a pair next to one, whose mean squared difference exceeds the
// interior pairs' mean this many times (plus a floor of a few steps) stands out.
constexpr double kSeamFactor = 4.0;
// Steps of the samples' depth below which differences are rounding.
constexpr double kSeamFloorSteps = 2.0;
// Pictures narrower or lower than this have no interior to compare with:
// they are taken to tile that way.
constexpr int kMinSeamSide = 8;
// A normal map tiles across when the heights its slopes add up to along each
// row come back to where they began: the mean square of each row's total
// rise, less what the rounding of the samples gives, stands at most this
// share of how far the row's heights wander (their variance along the row).
// The map of a tiling surface stays near 0, a crop of one near 2 (a slope
// across the whole picture near 12).
constexpr double kMaxSeamRise = 0.5;
// Slopes of texels whose z is at most this share of their length are taken
// as this steep: a vector lying in the surface has no finite slope.
constexpr double kMinRiseZ = 0.03;

enum class SeamValues {
    kVectors,  // red, green, blue as decoded vector components
    kHeights,  // red as a height from 0 to 1
};

struct Texel {
    double v[3];
};

struct SeamResult {
    bool tiles = true;
    // The picture does not tile, and the lines on both sides of a seam are
    // steeper than those inside and lean the same way: a ridge (or a
    // furrow) along the edges.
    bool ridge = false;
    // With a ridge: how many times steeper the edge lines are than the lines
    // next to them (the smaller of the two edges of that seam).
    double ridgeSteepness = 0.0;
    // Vectors: the larger of the two directions' rise figures (see
    // kMaxSeamRise); 0 for heights.
    double rise = 0.0;
};

// The seams of a width x height picture whose values have steps of `step`,
// and whose vector components carry a noise of variance `noise` (the
// rounding of their samples, or a block encoding's).
class SeamScan {
public:
    SeamScan(std::int32_t width, std::int32_t height, SeamValues values, double step, double noise);
    // The next row's width texels.
    void addRow(const Texel* row);
    SeamResult result() const;

private:
    struct Direction;

    std::size_t width_, height_;
    SeamValues values_;
    double step_;
    double noise_;
    std::size_t row_ = 0;
    std::vector<Texel> first_, previous_;
    std::vector<double> columnPairs_, rowPairs_;
    // Vectors: the slope component across each line, squared and summed.
    std::vector<double> columnSteep_, rowSteep_;
    double columnEdgeProduct_ = 0.0, rowEdgeProduct_ = 0.0;
    // Vectors: the heights the slopes add up to along each line, C(k) after
    // k texels, with the sums that give their wander about any common slope
    // b: the sums of C(k), C(k)^2 and k C(k), and the line's rise C(n).
    // Across: per row; down: per column, as the rows arrive. The common
    // slope is each direction's mean slope over the picture, which the
    // rounding of the samples (a bias of half a step) or an encoding may
    // hold, and the map of a tiling surface does not.
    struct Line {
        double sum = 0.0, squares = 0.0, moments = 0.0, rise = 0.0, noise = 0.0;
    };
    std::vector<Line> rows_, columns_;
    double slopeAcross_ = 0.0, slopeDown_ = 0.0;
};

}  // namespace bumpnorm::check
