#pragma once

// The y convention of a normal map, told from its data. A normal map of a
// height surface is a gradient field: under the right convention its slopes
// (-nx/nz, -ny/nz) have (nearly) no discrete curl, under the wrong one they
// do. The curl is taken with several operators, each exactly zero on the
// slopes of one family of kernels, on the slopes as they are and blurred.

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

// The central window analysed, at most this many texels a side.
constexpr int kMaxConventionSide = 1024;
// Texels whose unit normal has z at or below this are left out: their
// slopes are too steep to carry a reliable value.
constexpr double kMinNormalZ = 0.03;
// A candidate (operator and blur) counts when the curl energies of the two
// conventions together stand this many times above what the samples'
// rounding alone would give.
constexpr double kMinSignal = 4.0;
// A score at least this large in magnitude names the convention. On the
// fixtures, maps of real surfaces that are called score 0.87 and above,
// fields of no surface 0.75 and below (see docs/check.md).
constexpr double kCallScore = 0.8;
// With no call, the vectors are the slopes of no surface when they fit
// swapped (a swapped score of kCallScore), or when their curl stands this
// far above the rounding and fits neither sign (a score below kNoFitScore).
// Anything between is left undetermined: a lossy map of a surface keeps a
// clear lean to its own convention.
constexpr double kNoSurfaceSignal = 16.0;
constexpr double kNoFitScore = 0.25;

struct ConventionFigures {
    // (E_down - E_up) / (E_down + E_up) of the candidate that tells most:
    // 1 for a map of a surface under the default convention, -1 under y down.
    double score = 0.0;
    double signal = 0.0;  // that candidate's signal, 0 when none counts
    // The same score with the vectors' x and y swapped: near 1 or -1 for the
    // map of a surface turned a quarter or transposed as a picture.
    double turnedScore = 0.0;
    YConvention y = YConvention::kUndetermined;
    bool noSurface = false;
};

// meanLength scales the rounding noise of maps whose vectors are shorter
// than 1.
ConventionFigures judgeConvention(const PictureView& picture, double meanLength);

}  // namespace bumpnorm::check
