#include "check/PictureStats.h"

#include <array>
#include <cmath>
#include <vector>

#include "check/Samples.h"

namespace bumpnorm::check {
namespace {

// Lengths are counted in bins this wide, from 0 to the longest decoded
// vector (the square root of 3), for the median.
constexpr int kLengthBins = 4096;
constexpr double kLongestLength = 1.7320508075688772;

double decode(unsigned v, double top) {
    return 2.0 * v / top - 1.0;
}

}  // namespace

PictureStats measurePicture(const PictureView& picture) {
    PictureStats stats;
    const double top = topSample(picture);
    // A z of 0 is stored as the sample just below the middle, which decodes
    // half a step below 0: negative means more than one step below.
    const double step = 2.0 / top;
    std::vector<std::uint64_t> bins(kLengthBins + 1, 0);
    double lengthSum = 0.0;
    std::uint64_t offUnit = 0, negativeZ = 0, grey = 0;
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const SampleRow row(picture, r);
        double rowLengthSum = 0.0;
        for (std::int32_t c = 0; c < picture.width; ++c) {
            const unsigned red = row.at(c, 0), green = row.at(c, 1), blue = row.at(c, 2);
            const double x = decode(red, top), y = decode(green, top), z = decode(blue, top);
            const double length = std::sqrt(x * x + y * y + z * z);
            rowLengthSum += length;
            offUnit += std::fabs(length - 1.0) > kUnitTolerance;
            negativeZ += z < -step;
            grey += red == green && green == blue;
            ++bins[static_cast<std::size_t>(length / kLongestLength * kLengthBins)];
        }
        lengthSum += rowLengthSum;
    }
    const double count = static_cast<double>(picture.width) * static_cast<double>(picture.height);
    stats.meanLength = lengthSum / count;
    stats.offUnit = static_cast<double>(offUnit) / count;
    stats.negativeZ = static_cast<double>(negativeZ) / count;
    stats.grey = static_cast<double>(grey) / count;

    std::uint64_t seen = 0;
    int medianBin = 0;
    const double half = count / 2.0;
    for (; medianBin <= kLengthBins; ++medianBin) {
        seen += bins[static_cast<std::size_t>(medianBin)];
        if (static_cast<double>(seen) >= half) break;
    }
    stats.medianLength = (medianBin + 0.5) * kLongestLength / kLengthBins;
    const double low = stats.medianLength * (1.0 - kSameLengthTolerance);
    const double high = stats.medianLength * (1.0 + kSameLengthTolerance);
    std::uint64_t same = 0;
    for (int b = 0; b <= kLengthBins; ++b) {
        const double centre = (b + 0.5) * kLongestLength / kLengthBins;
        if (centre >= low && centre <= high) same += bins[static_cast<std::size_t>(b)];
    }
    stats.sameLength = static_cast<double>(same) / count;
    return stats;
}

}  // namespace bumpnorm::check
