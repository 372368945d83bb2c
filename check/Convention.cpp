#include "check/Convention.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdlib>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check/Samples.h"
#include "common/Parallel.h"

namespace bumpnorm::check {
namespace {

// One tap of a 1-D filter: the value at offset times weight.
struct Tap {
    int offset;
    double weight;
};
using Filter = std::vector<Tap>;

// The curl operator matched to the kernel whose x slope is dx across and
// smooth down, and whose y slope is dy down and smooth across:
//   A = dy(smooth(p) across),  B = dx(smooth(q) down),
// and the curl is A + B under the default convention, A - B under y down.
struct CurlOperator {
    const char* name;
    Filter dy, dx, smooth;
};

const std::vector<CurlOperator>& curlOperators() {
    static const Filter kCentral = {{-1, -0.5}, {1, 0.5}};
    static const Filter kFive = {{-2, -1.0 / 12}, {-1, -2.0 / 12}, {1, 2.0 / 12}, {2, 1.0 / 12}};
    static const Filter kNext = {{0, -1.0}, {1, 1.0}};
    static const Filter kPrevious = {{-1, -1.0}, {0, 1.0}};
    static const Filter kNone = {{0, 1.0}};
    static const std::vector<CurlOperator> operators = {
        {"central", kCentral, kCentral, kNone},
        {"sobel", kCentral, kCentral, {{-1, 0.25}, {0, 0.5}, {1, 0.25}}},
        {"scharr", kCentral, kCentral, {{-1, 3.0 / 16}, {0, 10.0 / 16}, {1, 3.0 / 16}}},
        {"prewitt", kCentral, kCentral, {{-1, 1.0 / 3}, {0, 1.0 / 3}, {1, 1.0 / 3}}},
        {"sobel 5x5", kFive, kFive, {{-2, 1.0 / 16}, {-1, 4.0 / 16}, {0, 6.0 / 16}, {1, 4.0 / 16}, {2, 1.0 / 16}}},
        {"next, next", kNext, kNext, kNone},
        {"next, previous", kNext, kPrevious, kNone},
        {"previous, next", kPrevious, kNext, kNone},
        {"previous, previous", kPrevious, kPrevious, kNone},
        // Makers that take one slope with two points and the other with three.
        {"central, next", kCentral, kNext, kNone},
        {"central, previous", kCentral, kPrevious, kNone},
        {"next, central", kNext, kCentral, kNone},
        {"previous, central", kPrevious, kCentral, kNone},
    };
    return operators;
}

// The blur applied before the curl, beside none.
const Filter& blurFilter() {
    static const Filter kBinomial = {{-2, 1.0 / 16}, {-1, 4.0 / 16}, {0, 6.0 / 16}, {1, 4.0 / 16}, {2, 1.0 / 16}};
    return kBinomial;
}

// The farthest tap of any operator, and of the blur.
constexpr int kOperatorReach = 2;
constexpr int kBlurReach = 2;
// The slopes as they are, blurred once and blurred twice.
constexpr int kBlurLevels = 3;
// Texels this near the window's border are left out of every sum: their
// operators would reach past it.
constexpr int kWindowMargin = kOperatorReach + (kBlurLevels - 1) * kBlurReach + 1;

// Windows of at least this many texels are shared among threads, by
// operator, up to this many.
constexpr std::uint64_t kMinTexelsForThreads = std::uint64_t{256} * 256;
constexpr unsigned kMaxConventionThreads = 4;

// How far an operator's taps reach from the texel it is taken at.
int reachOf(const CurlOperator& op) {
    int reach = 0;
    for (const Filter* f : {&op.dy, &op.dx, &op.smooth})
        for (const Tap& t : *f) reach = std::max(reach, std::abs(t.offset));
    return reach;
}

// A window of values, row by row.
struct Plane {
    int width = 0, height = 0;
    std::vector<float> v;

    Plane() = default;
    Plane(int w, int h) : width(w), height(h), v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f) {}
    float& at(int x, int y) { return v[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
    float at(int x, int y) const { return v[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
};

// Values past the window count as 0; the texels that reach them are left
// out of every sum.
Plane filterAcross(const Plane& in, const Filter& filter) {
    Plane out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            double sum = 0.0;
            for (const Tap& t : filter) {
                const int xx = x + t.offset;
                if (xx >= 0 && xx < in.width) sum += t.weight * in.at(xx, y);
            }
            out.at(x, y) = static_cast<float>(sum);
        }
    return out;
}

Plane filterDown(const Plane& in, const Filter& filter) {
    Plane out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            double sum = 0.0;
            for (const Tap& t : filter) {
                const int yy = y + t.offset;
                if (yy >= 0 && yy < in.height) sum += t.weight * in.at(x, yy);
            }
            out.at(x, y) = static_cast<float>(sum);
        }
    return out;
}

Plane blur(const Plane& in) {
    return filterDown(filterAcross(in, blurFilter()), blurFilter());
}

// Every texel within `reach` of a left-out one is left out too.
Plane spreadLeftOut(const Plane& leftOut, int reach) {
    Filter box;
    for (int o = -reach; o <= reach; ++o) box.push_back({o, 1.0});
    return filterDown(filterAcross(leftOut, box), box);
}

double squaredNorm(const Filter& f) {
    double sum = 0.0;
    for (const Tap& t : f) sum += t.weight * t.weight;
    return sum;
}

Filter convolve(const Filter& a, const Filter& b) {
    Filter out;
    for (const Tap& x : a)
        for (const Tap& y : b) {
            const int offset = x.offset + y.offset;
            auto found = std::find_if(out.begin(), out.end(), [&](const Tap& t) { return t.offset == offset; });
            if (found == out.end()) {
                out.push_back({offset, x.weight * y.weight});
            } else {
                found->weight += x.weight * y.weight;
            }
        }
    return out;
}

// The slope field of the window, its weights nz^2 and the texels left out.
struct SlopeField {
    Plane p, q, weight, leftOut;
};

SlopeField slopeFieldOf(const PictureView& picture) {
    const int width = std::min(picture.width, kMaxConventionSide);
    const int height = std::min(picture.height, kMaxConventionSide);
    const int left = (picture.width - width) / 2, top = (picture.height - height) / 2;
    const double topSampleValue = topSample(picture);
    SlopeField field{Plane(width, height), Plane(width, height), Plane(width, height), Plane(width, height)};
    for (int y = 0; y < height; ++y) {
        const SampleRow row(picture, top + y);
        for (int x = 0; x < width; ++x) {
            double n[3];
            for (int k = 0; k < 3; ++k) n[k] = 2.0 * row.at(left + x, k) / topSampleValue - 1.0;
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (!(length > 0.0) || n[2] / length <= kMinNormalZ) {
                field.leftOut.at(x, y) = 1.0f;
                continue;
            }
            const double z = n[2] / length;
            field.p.at(x, y) = static_cast<float>(-n[0] / n[2]);
            field.q.at(x, y) = static_cast<float>(-n[1] / n[2]);
            field.weight.at(x, y) = static_cast<float>(z * z);
        }
    }
    return field;
}

// The score and signal of one pairing of curl terms.
struct Candidate {
    double score = 0.0;
    double signal = 0.0;
};

// The energies of the two sign choices for curl terms a and b:
// up = sum w (a + b)^2, down = sum w (a - b)^2.
struct CurlEnergies {
    double up = 0.0, down = 0.0;

    void add(double w, double a, double b) {
        const double sum = a + b, difference = a - b;
        up += w * sum * sum;
        down += w * difference * difference;
    }

    Candidate judged(double expected) const {
        Candidate c;
        const double total = up + down;
        if (total > 0.0) c.score = (down - up) / total;
        c.signal = expected > 0.0 ? total / (2.0 * expected) : (total > 0.0 ? 1e300 : 0.0);
        return c;
    }
};

// One operator on a field: as the vectors stand, and with their x and y
// components swapped, which is how the map of a surface turned a quarter or
// transposed as a picture lies.
struct OperatorResult {
    Candidate asStored;
    Candidate swapped;
};

// The curl energies of one operator on a field, and the energy that the
// rounding of the samples alone would give (noise variance per texel
// `noise`, through the operator and the blur).
OperatorResult measureOperator(const SlopeField& field, const Plane& excluded, const CurlOperator& op, int blurs,
                               double noise) {
    const Plane a = filterDown(filterAcross(field.p, op.smooth), op.dy);
    const Plane b = filterAcross(filterDown(field.q, op.smooth), op.dx);
    const Plane swappedA = filterDown(filterAcross(field.q, op.smooth), op.dy);
    const Plane swappedB = filterAcross(filterDown(field.p, op.smooth), op.dx);
    const int margin = kWindowMargin;
    CurlEnergies stored, swapped;
    double rounding = 0.0;
    for (int y = margin; y < field.p.height - margin; ++y)
        for (int x = margin; x < field.p.width - margin; ++x) {
            if (excluded.at(x, y) > 0.0f) continue;
            const double w = field.weight.at(x, y);
            stored.add(w, a.at(x, y), b.at(x, y));
            swapped.add(w, swappedA.at(x, y), swappedB.at(x, y));
            const double p = field.p.at(x, y), q = field.q.at(x, y);
            rounding += 1.0 + 0.5 * (p * p + q * q);
        }
    Filter g = {{0, 1.0}};
    for (int i = 0; i < blurs; ++i) g = convolve(g, blurFilter());
    const double gain = squaredNorm(convolve(op.dy, g)) * squaredNorm(convolve(op.smooth, g)) +
                        squaredNorm(convolve(op.dx, g)) * squaredNorm(convolve(op.smooth, g));
    const double expected = noise * rounding * gain;
    return {stored.judged(expected), swapped.judged(expected)};
}

// The candidate with the largest |score| among those whose signal counts.
struct BestCandidate {
    Candidate best;
    bool any = false;

    void consider(const Candidate& c) {
        if (c.signal < kMinSignal) return;
        if (!any || std::fabs(c.score) > std::fabs(best.score)) best = c;
        any = true;
    }
    double strength() const { return any ? std::fabs(best.score) : 0.0; }
};

}  // namespace

ConventionFigures judgeConvention(const PictureView& picture, double meanLength) {
    ConventionFigures figures;
    SlopeField plain = slopeFieldOf(picture);
    if (plain.p.width <= 2 * kWindowMargin || plain.p.height <= 2 * kWindowMargin)
        return figures;
    // Rounding to whole samples: uniform over one step of 2 / top, in
    // vectors of meanLength.
    const double step = 2.0 / topSample(picture) / std::max(meanLength, 0.1);
    const double noise = step * step / 12.0;

    std::vector<SlopeField> fields(kBlurLevels);
    fields[0] = std::move(plain);
    for (std::size_t level = 1; level < fields.size(); ++level) {
        const SlopeField& less = fields[level - 1];
        fields[level] = SlopeField{blur(less.p), blur(less.q), blur(less.weight), Plane()};
    }
    const Plane& leftOut = fields[0].leftOut;
    // The texels whose curl reaches a left-out one, by reach.
    constexpr int kLongestReach = kOperatorReach + (kBlurLevels - 1) * kBlurReach;
    std::vector<Plane> excludedWithin(kLongestReach + 1);
    for (int reach = 1; reach <= kLongestReach; ++reach)
        excludedWithin[static_cast<std::size_t>(reach)] = spreadLeftOut(leftOut, reach);

    // Each operator at each blur on its own, on as many threads as the
    // window repays; the results are then weighed in a fixed order, so that
    // they never depend on the count.
    const std::vector<CurlOperator>& operators = curlOperators();
    const std::size_t tasks = kBlurLevels * operators.size();
    std::vector<OperatorResult> results(tasks);
    const auto texels =
        static_cast<std::uint64_t>(fields[0].p.width) * static_cast<std::uint64_t>(fields[0].p.height);
    const unsigned threads =
        texels >= kMinTexelsForThreads ? std::min(availableProcessors(), kMaxConventionThreads) : 1u;
    std::atomic<bool> outOfMemory{false};
    parallelFor(tasks, threads, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t task = begin; task < end; ++task) {
            const auto blurs = static_cast<int>(task / operators.size());
            const CurlOperator& op = operators[task % operators.size()];
            const int reach = reachOf(op) + blurs * kBlurReach;
            try {
                results[task] = measureOperator(fields[static_cast<std::size_t>(blurs)],
                                                excludedWithin[static_cast<std::size_t>(reach)], op, blurs, noise);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        }
    });
    if (outOfMemory) throw std::bad_alloc();
    BestCandidate stored, swapped;
    for (const OperatorResult& result : results) {
        stored.consider(result.asStored);
        swapped.consider(result.swapped);
    }
    figures.score = stored.best.score;
    figures.signal = stored.best.signal;
    figures.turnedScore = swapped.best.score;
    // A map of heights that vary along diagonals alone is a surface's map
    // both ways: the convention is named when the vectors fit as they stand
    // at least as well as swapped.
    if (stored.strength() >= kCallScore && stored.strength() >= swapped.strength()) {
        figures.y = stored.best.score > 0 ? YConvention::kUp : YConvention::kDown;
    } else if (swapped.strength() >= kCallScore ||
               (stored.any && stored.best.signal >= kNoSurfaceSignal && stored.strength() < kNoFitScore)) {
        figures.noSurface = true;
    }
    return figures;
}

}  // namespace bumpnorm::check
