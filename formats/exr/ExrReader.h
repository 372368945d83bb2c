#pragma once

// OpenEXR heightmaps through the OpenEXR library: single-part scanline or
// tiled files of half, float or uint channels, with any compression the
// library reads. The data window is the picture. Deep, multi-part and
// sub-sampled files are refused.
//
// The record's red, green and blue come from R, G and B, or all three from Y
// when the file has Y and no R (or from R alone when it has no G and B);
// alpha from A. A uint sample counts as the float of the same value.

#include <cstdint>

#include "io/ByteSource.h"
#include "formats/DecodeOptions.h"
#include "common/Image.h"

namespace bumpnorm {

// Decodes an EXR file into an empty float record (96 bits per pixel, or 128
// with alpha kept). On failure the record stays empty and error says why.
bool decodeExr(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});

}  // namespace bumpnorm
