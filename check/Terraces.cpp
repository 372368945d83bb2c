#include "check/Terraces.h"

#include <cstdint>

#include "check/Samples.h"

namespace bumpnorm::check {
namespace {

constexpr unsigned kWideStepOfNarrow = 257;

bool allMultiplesOf(const PictureView& picture, unsigned step) {
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const SampleRow row(picture, r);
        for (std::int32_t c = 0; c < picture.width; ++c)
            if (row.at(c, 0) % step != 0) return false;
    }
    return true;
}

}  // namespace

TerraceFigures measureTerraces(const PictureView& picture) {
    const unsigned step = picture.bitsPerSample == 16 && allMultiplesOf(picture, kWideStepOfNarrow) ? kWideStepOfNarrow : 1;
    std::uint64_t pairs = 0, equal = 0, oneStep = 0;
    auto count = [&](unsigned a, unsigned b) {
        ++pairs;
        const unsigned d = a > b ? a - b : b - a;
        equal += d == 0;
        oneStep += d == step;
    };
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const SampleRow row(picture, r);
        for (std::int32_t c = 0; c + 1 < picture.width; ++c) count(row.at(c, 0), row.at(c + 1, 0));
        if (r + 1 < picture.height) {
            const SampleRow below(picture, r + 1);
            for (std::int32_t c = 0; c < picture.width; ++c) count(row.at(c, 0), below.at(c, 0));
        }
    }
    TerraceFigures figures;
    if (pairs == 0) return figures;
    const std::uint64_t changes = pairs - equal;
    figures.equal = static_cast<double>(equal) / static_cast<double>(pairs);
    figures.oneStep = changes == 0 ? 0.0 : static_cast<double>(oneStep) / static_cast<double>(changes);
    figures.terraced = figures.equal >= kTerracedMinEqual && figures.oneStep >= kTerracedMinOneStep &&
                       static_cast<double>(changes) >= kTerracedMinChanges * static_cast<double>(pairs);
    return figures;
}

}  // namespace bumpnorm::check
