#pragma once

// JPEG heightmaps through libjpeg-turbo: grey or colour (YCbCr, RGB) files,
// decoded with the accurate integer inverse transform and the library's
// other defaults, so the samples are those that common tools built on the
// same library give. CMYK files are refused; the EXIF orientation is not
// applied (a heightmap's rows are taken as stored).

#include <cstddef>
#include <cstdint>

#include "io/ByteSource.h"
#include "formats/DecodeOptions.h"
#include "common/Image.h"

namespace bumpnorm {

// A progressive file may hold many scans, each a pass over the whole
// picture; real files have a dozen or so.
constexpr int kMaxJpegScans = 500;

// Decodes a JPEG file into an empty 24-bit record (red, green, blue; grey
// repeated). On failure the record stays empty and error says why.
bool decodeJpeg(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});

}  // namespace bumpnorm
