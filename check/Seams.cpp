#include "check/Seams.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "check/Samples.h"

namespace bumpnorm::check {
namespace {

struct Texel {
    double v[3];
};

class TexelReader {
public:
    TexelReader(const PictureView& picture, SeamValues values)
        : picture_(picture), values_(values), top_(topSample(picture)) {}

    void readRow(std::int32_t r, std::vector<Texel>& out) const {
        const SampleRow row(picture_, r);
        out.resize(static_cast<std::size_t>(picture_.width));
        for (std::int32_t c = 0; c < picture_.width; ++c) {
            Texel& t = out[static_cast<std::size_t>(c)];
            if (values_ == SeamValues::kHeights) {
                t.v[0] = row.at(c, 0) / top_;
                t.v[1] = t.v[2] = 0.0;
            } else {
                for (int k = 0; k < 3; ++k) t.v[k] = 2.0 * row.at(c, k) / top_ - 1.0;
            }
        }
    }

    // One quantization step of the values.
    double step() const { return (values_ == SeamValues::kHeights ? 1.0 : 2.0) / top_; }

private:
    const PictureView& picture_;
    SeamValues values_;
    double top_;
};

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
    std::vector<double> steep;  // empty for heights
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
    return result;
}

}  // namespace

SeamResult checkSeams(const PictureView& picture, SeamValues values) {
    const TexelReader reader(picture, values);
    const auto width = static_cast<std::size_t>(picture.width);
    const auto height = static_cast<std::size_t>(picture.height);
    std::vector<double> columnPairs(width, 0.0), rowPairs(height, 0.0);
    // Heights have no slope components: no ridge test.
    const bool vectors = values == SeamValues::kVectors;
    SlopeSums columnSlopes, rowSlopes;
    if (vectors) {
        columnSlopes.steep.assign(width, 0.0);
        rowSlopes.steep.assign(height, 0.0);
    }
    std::vector<Texel> first, previous, current;
    reader.readRow(0, first);
    previous = first;
    for (std::size_t r = 0; r < height; ++r) {
        if (r > 0) reader.readRow(static_cast<std::int32_t>(r), current);
        const std::vector<Texel>& row = r > 0 ? current : first;
        for (std::size_t c = 0; c < width; ++c) columnPairs[c] += squaredDifference(row[c], row[(c + 1) % width]);
        if (vectors)
            for (std::size_t c = 0; c < width; ++c) {
                columnSlopes.steep[c] += row[c].v[0] * row[c].v[0];
                rowSlopes.steep[r] += row[c].v[1] * row[c].v[1];
            }
        if (vectors) columnSlopes.edgeProduct += row[0].v[0] * row[width - 1].v[0];
        if (r > 0) {
            double sum = 0.0;
            for (std::size_t c = 0; c < width; ++c) sum += squaredDifference(previous[c], row[c]);
            rowPairs[r - 1] = sum;
            previous.swap(current);
        }
    }
    double seam = 0.0;
    for (std::size_t c = 0; c < width; ++c) {
        seam += squaredDifference(previous[c], first[c]);
        if (vectors) rowSlopes.edgeProduct += previous[c].v[1] * first[c].v[1];
    }
    rowPairs[height - 1] = seam;

    const SeamResult across = judgeSeam(columnPairs, columnSlopes, static_cast<double>(height), reader.step());
    const SeamResult down = judgeSeam(rowPairs, rowSlopes, static_cast<double>(width), reader.step());
    SeamResult result;
    result.tiles = across.tiles && down.tiles;
    result.ridge = across.ridge || down.ridge;
    return result;
}

}  // namespace bumpnorm::check
