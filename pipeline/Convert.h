#pragma once

// The one path of every conversion: a source of height rows (pipeline/
// HeightRows.h) into a sink of normal rows (pipeline/NormalSinks.h) under a
// plan (pipeline/Plan.h). The tool, the library's calls and the batch are
// pairs of one source and one sink through convertRows:
//
//   heightmap file -> PNG file       streamed PNG rows or a decoded picture -> PngBandSink
//   heightmap file -> DDS, KTX2      streamed PNG rows or a decoded picture -> TextureSink
//   heightmap file -> BMP, TGA file  a decoded picture                      -> PictureSink
//   caller's view  -> normal map     the view, read in place                -> PictureSink
//   caller's view  -> texture bytes  the view's rows                        -> TextureSink
//
// On the way, the height stage: the height picked from the channel the plan
// names (normalmap/Heights.h) and, with dequantize, the 8-bit heights rebuilt
// first (normalmap/Dequantize.h) and handed on whole. Float pictures go whole
// to the sink's float arithmetic. Rows flow as they arrive: only the sinks
// that need it (a BMP or TGA file, a picture in memory) hold the whole
// picture.

#include <string>

#include "common/Error.h"
#include "pipeline/HeightRows.h"
#include "pipeline/NormalSinks.h"
#include "pipeline/Plan.h"

namespace bumpnorm {

// Reads rows to their end into sink under plan. False, with error set and
// blame saying which side failed, when the heights are bad (kHeightmap), the
// sink fails (kOutput) or memory runs out (kMemory).
bool convertRows(HeightRows& rows, NormalSink& sink, const Plan& plan, Error& error, Blame& blame);

// The whole run from heightmap file to output file under a checked plan
// (checkOutput set its format): exactly the tool's run. On failure error's
// message is one complete line naming the file at fault, and the output is
// left as the run found it where it can be replaced as a whole.
bool convertHeightmap(const std::string& heightmapPath, const std::string& outputPath, const Plan& plan,
                      Error& error);

// The lit preview of the heightmap at path under plan (its previewPath): the
// surface lit from the upper left, as an 8-bit grey PNG with three equal
// samples. False, with error naming the file at fault, on failure.
bool writePreview(const std::string& heightmapPath, const Plan& plan, Error& error);

// Turns a normal map of 8-bit x, y, z samples (y up) into its lit picture in
// place: each sample the cosine between the normal and the light, times 255,
// rounded; exact in double, so the same everywhere.
void shadePreview(Image& normals);

}  // namespace bumpnorm
