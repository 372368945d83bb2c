#pragma once

// The check of one picture: what it is (normal map, heightmap, neither),
// the y convention of a normal map, and what is wrong with it, read from
// its samples and its file's colour tags.

#include <string>

#include "bumpnorm/bumpnorm.h"
#include "formats/ColourTags.h"
#include "common/Image.h"

namespace bumpnorm::check {

// A picture is a heightmap when at least this fraction of its pixels is grey.
constexpr double kHeightmapMinGrey = 0.99;
// A normal map: at least this fraction of its vectors within 10% of their
// median length, which lies in the range below. Which way they point is not
// asked: a map pointing into the surface is a normal map with a problem.
constexpr double kNormalMapMinSameLength = 0.9;
constexpr double kNormalMapMinLength = 0.5;
constexpr double kNormalMapMaxLength = 1.5;
// Problems of a normal map: more than this fraction off unit length, or
// pointing into the surface.
constexpr double kMaxOffUnit = 0.05;
constexpr double kMaxNegativeZ = 0.01;

// Fills report from a checked view (samples red, green, blue, or grey) and
// the colour tags of its file. report.file is left as it is.
void checkPicture(const PictureView& picture, const ColourTags& tags, CheckReport& report);

// The whole of a record as a view.
PictureView viewOf(const Image& image);

// Reads the file and checks it. False, with error set, when it cannot be
// read or memory runs out.
bool checkFile(const std::string& path, CheckReport& report, Error& error);

}  // namespace bumpnorm::check
