#pragma once

// The TGA writer. It writes one kind: an 18-byte header (no image ID, no
// colour map, image type 2: uncompressed true colour, origin 0, 0), the
// rows bottom row first, left to right, each pixel blue, green, red (24
// bits, attribute bits 0) or blue, green, red, alpha (32 bits, 8 attribute
// bits) as the record holds them, then the TGA 2.0 footer without extension
// or developer areas. The sides are 16-bit fields, so no picture wider or
// taller than kMaxTgaSide comes here: the readers refuse it first for a TGA
// output (acceptSizeForTgaOutput, a DecodeOptions::acceptSize), and the
// library's calls check it.

#include <array>
#include <cstdint>
#include <vector>

#include "common/Image.h"
#include "formats/tga/TgaFormat.h"
#include "io/FileIo.h"

namespace bumpnorm {

// The 18 header bytes of the file that holds image (24 or 32 bits per pixel).
std::array<std::uint8_t, kTgaHeaderBytes> tgaOutputHeader(const Image& image);

// Writes an 8-bit record of 3 or 4 samples (z, y, x and maybe the height:
// stored as blue, green, red and alpha) as an uncompressed bottom-up TGA to
// sink.
bool writeTga(const Image& image, ByteSink& sink, Error& error);

// The bound a TGA output puts on the heightmap it is made from (a
// DecodeOptions::acceptSize): each side at most kMaxTgaSide.
bool acceptSizeForTgaOutput(std::uint64_t width, std::uint64_t height, Error& error);

// The same file, in memory.
std::vector<std::uint8_t> encodeTga(const Image& image);

}  // namespace bumpnorm
