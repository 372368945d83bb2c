#pragma once

// JPEG heightmaps through libjpeg-turbo: grey or colour (YCbCr, RGB) files
// of 8-bit samples, baseline or progressive, subsampled or not, with or
// without restart markers, decoded with the accurate integer inverse
// transform and the library's other defaults, so the samples are those that
// common tools built on the same library give. Grey is repeated in red,
// green and blue. The EXIF orientation is not applied (a heightmap's rows
// are taken as stored).
//
// CMYK and YCCK files are refused as a kind it does not read. Whatever else
// the library will not decode (12-bit samples, other colour spaces) comes
// back as the library's own error, as damage ("corrupt JPEG: ..."). Damaged
// data the library goes past, as other decoders do, but a file that ends
// early is refused as truncated. A file of more than kMaxJpegScans scans
// (each a pass over the whole picture) is refused, and so is a picture past
// the limits every reader sets (formats/PictureSize.h), from its header,
// before anything of its size is allocated.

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
