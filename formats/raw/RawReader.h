#pragma once

// Terrain RAW heightmaps: headerless 16-bit samples, one per pixel, top row
// first, little-endian unless told otherwise. Nothing in the bytes says it is
// RAW, so the caller chooses it (by the file's name or a given shape). Each
// sample is repeated in red, green and blue.
//
// With a shape given (DecodeOptions::raw), the file must be exactly width x
// height x kRawBytesPerSample bytes; without one, a square whose side its
// size gives (2 side^2 bytes, side at most kMaxPictureSide). Any other size,
// an empty or odd-sized file among them, is refused with the file's size in
// bytes. A picture past the limits every reader sets (formats/PictureSize.h)
// is refused before anything of its size is allocated. No kind is refused:
// any bytes are samples.

#include <cstdint>
#include <string>

#include "io/ByteSource.h"
#include "formats/DecodeOptions.h"
#include "common/Image.h"

namespace bumpnorm {

constexpr std::uint32_t kRawBytesPerSample = 2;

// Whether a file name says RAW: it ends in one of RAW's extensions in the
// format table (".r16", ".raw"), in any case.
bool isRawFileName(const std::string& path);

// The picture's shape from the layout and the file's size: the given one, or
// the square whose side the size gives. False, with error naming the size,
// when the size fits no such shape.
bool rawShape(const RawLayout& layout, std::uint64_t fileBytes, std::uint32_t& width, std::uint32_t& height,
              Error& error);

// Decodes a RAW file (options.raw gives its layout) into an empty record of
// 16-bit grey samples (48 bits per pixel). On failure the record stays empty.
bool decodeRaw(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});

}  // namespace bumpnorm
