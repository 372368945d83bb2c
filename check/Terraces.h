#pragma once

// Whether a heightmap is terraced: the heights of a smooth surface rounded to
// whole steps, so that most neighbours are equal and nearly every change is
// one step.

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

constexpr double kTerracedMinEqual = 0.5;    // of all neighbouring pairs
constexpr double kTerracedMinOneStep = 0.9;  // of the pairs that differ
constexpr double kTerracedMinChanges = 0.001;  // of all pairs: a flat picture has no terraces

struct TerraceFigures {
    double equal = 0.0;    // fraction of neighbouring pairs that are equal
    double oneStep = 0.0;  // fraction of the differing pairs that differ by one step
    bool terraced = false;
};

// Over the red samples, right and down neighbours. A 16-bit picture whose
// samples are all multiples of 257 holds 8-bit heights: its step is 257.
TerraceFigures measureTerraces(const PictureView& picture);

}  // namespace bumpnorm::check
