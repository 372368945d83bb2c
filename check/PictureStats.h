#pragma once

// Whole-picture figures that need one pass over the samples: the decoded
// vectors' lengths and z, and how grey the picture is.

#include <cstdint>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

// A length more than this far from 1 is off unit.
constexpr double kUnitTolerance = 0.03;
// Lengths within this fraction of the median count as one length.
constexpr double kSameLengthTolerance = 0.10;

struct PictureStats {
    double meanLength = 0.0;
    double medianLength = 0.0;
    double offUnit = 0.0;         // fraction more than kUnitTolerance off 1
    double negativeZ = 0.0;       // fraction with z more than one sample step below 0
    double sameLength = 0.0;      // fraction within kSameLengthTolerance of the median
    double grey = 0.0;            // fraction with red = green = blue
};

PictureStats measurePicture(const PictureView& picture);

}  // namespace bumpnorm::check
