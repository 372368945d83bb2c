#include "check/Seams.h"

#include <algorithm>
#include <cmath>

namespace bumpnorm::check {
namespace {

double squaredDifference(const Texel& a, const Texel& b) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double d = a.v[k] - b.v[k];
        sum += d * d;
    }
    return sum;
}

// The factor by which edge texels' slope component must exceed their inward
// neighbours' to be a ridge: a map made with clamped neighbours has flatter
// edges, one made with wrapped neighbours from heights that do not tile much
// steeper ones.
constexpr double kRidgeSteepness = 2.0;
// Both edges lean the same way: the correlation of their slope components
// across the seam is at least this.
constexpr double kRidgeAgreement = 0.5;

// The slope component across a seam, summed over the edge lines: squares for
// each line, and the products of the two edges.
struct SlopeSums {
    const std::vector<double>& steep;  // empty for heights
    double edgeProduct = 0.0;
};

// pairs[j] sums the squared differences of the pair (j, j + 1), the last
// pair being the seam (n - 1, 0); each sum is over `length` texels.
SeamResult judgeSeam(const std::vector<double>& pairs, const SlopeSums& slopes, double length, double step) {
    SeamResult result;
    const std::size_t n = pairs.size();
    if (n < static_cast<std::size_t>(kMinSeamSide)) return result;
    double interior = 0.0;
    for (std::size_t j = 1; j + 2 < n; ++j) interior += pairs[j];
    interior /= static_cast<double>(n - 3);
    const double floor = length * (kSeamFloorSteps * step) * (kSeamFloorSteps * step);
    const double limit = kSeamFactor * interior + floor;
    const bool seamStandsOut = pairs[n - 1] > limit;
    const bool besideStandsOut = pairs[0] > limit || pairs[n - 2] > limit;
    result.tiles = !seamStandsOut && !besideStandsOut;
    // Wrapped neighbours across heights that do not tile give both edge
    // lines the slope of the jump between them: steeper than the lines
    // inside, and leaning the same way. Clamped neighbours give flatter edges.
    const std::vector<double>& steep = slopes.steep;
    if (result.tiles || steep.empty()) return result;
    const bool steepEdges = steep[0] > kRidgeSteepness * steep[1] + floor &&
                            steep[n - 1] > kRidgeSteepness * steep[n - 2] + floor;
    const bool agree = slopes.edgeProduct > kRidgeAgreement * std::sqrt(steep[0] * steep[n - 1]);
    result.ridge = steepEdges && agree;
    if (result.ridge)
        result.ridgeSteepness = std::min(steep[0] / std::max(steep[1], 1e-300), steep[n - 1] / std::max(steep[n - 2], 1e-300));
    return result;
}

// The rise figure of one direction: its lines' squared total rises less the
// noise's share, over how far their heights wander, both about the
// direction's common slope b over lines of n texels.
template <typename Line>
double riseFigure(const std::vector<Line>& lines, double n, double b, double noise) {
    double rise = 0.0, wander = 0.0, expected = 0.0;
    // The sums of k and k^2 for k = 1 .. n.
    const double k1 = n * (n + 1) / 2, k2 = n * (n + 1) * (2 * n + 1) / 6;
    for (const Line& line : lines) {
        const double r = line.rise - n * b;
        rise += r * r;
        const double sum = line.sum - b * k1;
        const double squares = line.squares - 2 * b * line.moments + b * b * k2;
        wander += std::max(0.0, squares / n - (sum / n) * (sum / n));
        expected += line.noise;
    }
    expected *= noise;
    // The noise's own walk: its rise has the variance `expected`, its wander
    // a sixth of that.
    const double excess = std::max(0.0, rise - expected);
    const double scale = std::max(0.0, wander - expected / 6.0) + expected;
    return scale > 0.0 ? excess / scale : 0.0;
}

// The slopes of a vector: the height's rise to the right and down the
// picture (the sign of the second does not matter here), with the vector's
// z kept off 0; and the variance of their noise per unit of a component's.
struct Slope {
    double p, q, noise;
};

Slope slopeOf(const Texel& t) {
    const double length = std::sqrt(t.v[0] * t.v[0] + t.v[1] * t.v[1] + t.v[2] * t.v[2]);
    const double z = std::max(t.v[2], kMinRiseZ * std::max(length, 1e-3));
    const double p = -t.v[0] / z, q = -t.v[1] / z;
    return {p, q, (1.0 + p * p + q * q) / (z * z)};
}

}  // namespace

SeamScan::SeamScan(std::int32_t width, std::int32_t height, SeamValues values, double step, double noise)
    : width_(static_cast<std::size_t>(width)),
      height_(static_cast<std::size_t>(height)),
      values_(values),
      step_(step),
      noise_(noise),
      columnPairs_(width_, 0.0),
      rowPairs_(height_, 0.0) {
    if (values_ == SeamValues::kVectors) {
        columnSteep_.assign(width_, 0.0);
        rowSteep_.assign(height_, 0.0);
        rows_.assign(height_, Line{});
        columns_.assign(width_, Line{});
    }
}

void SeamScan::addRow(const Texel* row) {
    const std::size_t r = row_++;
    const std::size_t width = width_;
    for (std::size_t c = 0; c + 1 < width; ++c) columnPairs_[c] += squaredDifference(row[c], row[c + 1]);
    columnPairs_[width - 1] += squaredDifference(row[width - 1], row[0]);
    if (values_ == SeamValues::kVectors) {
        double rowSteep = 0.0;
        Line& line = rows_[r];
        const double k = static_cast<double>(r + 1);
        for (std::size_t c = 0; c < width; ++c) {
            columnSteep_[c] += row[c].v[0] * row[c].v[0];
            rowSteep += row[c].v[1] * row[c].v[1];
            const Slope s = slopeOf(row[c]);
            line.rise += s.p;
            line.sum += line.rise;
            line.squares += line.rise * line.rise;
            line.moments += static_cast<double>(c + 1) * line.rise;
            line.noise += s.noise;
            slopeAcross_ += s.p;
            Line& column = columns_[c];
            column.rise += s.q;
            column.sum += column.rise;
            column.squares += column.rise * column.rise;
            column.moments += k * column.rise;
            column.noise += s.noise;
            slopeDown_ += s.q;
        }
        rowSteep_[r] = rowSteep;
        columnEdgeProduct_ += row[0].v[0] * row[width - 1].v[0];
    }
    if (r == 0) {
        first_.assign(row, row + width);
        previous_ = first_;
        return;
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < width; ++c) sum += squaredDifference(previous_[c], row[c]);
    rowPairs_[r - 1] = sum;
    std::copy(row, row + width, previous_.begin());
}

SeamResult SeamScan::result() const {
    SeamResult result;
    if (row_ == 0) return result;
    std::vector<double> rowPairs = rowPairs_;
    double seam = 0.0, rowEdgeProduct = 0.0;
    for (std::size_t c = 0; c < width_; ++c) {
        seam += squaredDifference(previous_[c], first_[c]);
        if (values_ == SeamValues::kVectors) rowEdgeProduct += previous_[c].v[1] * first_[c].v[1];
    }
    rowPairs[height_ - 1] = seam;
    const SeamResult across = judgeSeam(columnPairs_, SlopeSums{columnSteep_, columnEdgeProduct_},
                                        static_cast<double>(height_), step_);
    const SeamResult down =
        judgeSeam(rowPairs, SlopeSums{rowSteep_, rowEdgeProduct}, static_cast<double>(width_), step_);
    result.tiles = across.tiles && down.tiles;
    result.ridge = across.ridge || down.ridge;
    result.ridgeSteepness = across.ridge ? across.ridgeSteepness : down.ridgeSteepness;
    if (values_ != SeamValues::kVectors) return result;

    const double texels = static_cast<double>(width_) * static_cast<double>(height_);
    double acrossFigure = 0.0, downFigure = 0.0;
    if (width_ >= static_cast<std::size_t>(kMinSeamSide))
        acrossFigure = riseFigure(rows_, static_cast<double>(width_), slopeAcross_ / texels, noise_);
    if (height_ >= static_cast<std::size_t>(kMinSeamSide))
        downFigure = riseFigure(columns_, static_cast<double>(height_), slopeDown_ / texels, noise_);
    result.rise = std::max(acrossFigure, downFigure);
    if (result.rise > kMaxSeamRise) result.tiles = false;
    return result;
}

}  // namespace bumpnorm::check
