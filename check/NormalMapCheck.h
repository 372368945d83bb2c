#pragma once

// The check of one picture: what it is (normal map, heightmap, neither),
// the y convention of a normal map, and what is wrong with it, read from
// its samples and its file's colour tags.

#include <string>

#include "bumpnorm/bumpnorm.h"
#include "check/PictureScan.h"
#include "common/Image.h"
#include "formats/ColourTags.h"

namespace bumpnorm::check {

// A normal map of unit vectors: at least this fraction of them within 10%
// of their median length, which lies in the range below. Which way they
// point is not asked: a map pointing into the surface is a normal map with a
// problem.
constexpr double kNormalMapMinSameLength = 0.9;
constexpr double kNormalMapMinLength = 0.5;
constexpr double kNormalMapMaxLength = 1.5;
// A normal map of the means of unit vectors (resized, blurred, or with z
// scaled): at least this fraction of the lengths between
// kMeanVectorMinLength and kMeanVectorMaxLength, and of the vectors pointing
// out of the surface.
constexpr double kMeanVectorMinShare = 0.95;
// A map of x and y alone: the blue samples one value, and at least this
// fraction of the texels with x^2 + y^2 at most 1. A constant blue above the
// middle that makes unit vectors (at most kMaxOffUnit off) is a map of three
// channels (a flat one).
constexpr double kTwoChannelMinFit = 0.99;
// Problems of a normal map: more than this fraction off unit length, or
// pointing into the surface.
constexpr double kMaxOffUnit = 0.05;
constexpr double kMaxNegativeZ = 0.01;

// The report of a scanned picture of that layout (all its rows added) and
// its file's colour tags. report.file is left as it is.
void reportScan(const PictureScan& scan, const PictureLayout& layout, const ColourTags& tags, CheckReport& report);

// The same for a view of 8- or 16-bit samples, or 32-bit floats (samples
// red, green, blue, or grey); noise as PictureLayout::noise.
void checkPicture(const PictureView& picture, const ColourTags& tags, CheckReport& report, double noise = 0.0);

// A float picture (96 or 128 bits a pixel: red, green, blue and maybe
// alpha): grey ones are heightmaps, whose heights are checked as they are
// stored; others are vectors, as stored (-1 to 1) when any sample is below 0,
// else encoded as 0 to 1.
void checkFloatPicture(const Image& picture, const ColourTags& tags, CheckReport& report);

// The whole of a record as a view.
PictureView viewOf(const Image& image);

// "12.3%"; a number with digits decimals.
std::string percent(double fraction);
std::string fixed(double value, int digits);

}  // namespace bumpnorm::check
