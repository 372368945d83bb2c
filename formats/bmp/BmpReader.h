#pragma once

#include <cstddef>
#include <cstdint>

#include "io/ByteSource.h"
#include "formats/ColourTags.h"
#include "formats/DecodeOptions.h"
#include "common/Image.h"

namespace bumpnorm {

// Decodes a BMP file of any supported storage kind into an empty record of
// red, green, blue triples, top row first. With options.keepAlpha and an
// alpha mask in the file, the record holds red, green, blue, alpha instead
// (32 bits per pixel); without a mask it stays 24-bit.
bool decodeBmp(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});
bool decodeBmp(const std::uint8_t* data, std::size_t size, Image& image, Error& error,
               const DecodeOptions& options = {});
// The same, also telling the colour space of a V4 or V5 header.
bool decodeBmp(ByteSource& source, Image& image, Error& error, const DecodeOptions& options, ColourTags& tags);

}  // namespace bumpnorm
