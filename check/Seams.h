#pragma once

// Whether a picture tiles: with the picture repeated, do the texels across
// each seam differ as neighbours in the interior do?

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

// A seam, or a pair next to one, whose mean squared difference exceeds the
// interior pairs' mean this many times (plus a floor of a few steps) stands out.
constexpr double kSeamFactor = 4.0;
// Steps of the samples' depth below which differences are rounding.
constexpr double kSeamFloorSteps = 2.0;
// Pictures narrower or lower than this have no interior to compare with:
// they are taken to tile that way.
constexpr int kMinSeamSide = 8;

enum class SeamValues {
    kVectors,  // red, green, blue as decoded vector components
    kHeights,  // red as a height from 0 to 1
};

struct SeamResult {
    bool tiles = true;
    // The picture does not tile, and the lines on both sides of a seam are
    // steeper than those inside and lean the same way: a ridge (or a
    // furrow) along the edges.
    bool ridge = false;
};

SeamResult checkSeams(const PictureView& picture, SeamValues values);

}  // namespace bumpnorm::check
