#pragma once

// The TGA (Truevision Targa) file layout: the 18-byte header with the
// format's published field names, the codes it defines, and the limits this
// tool enforces. Every multi-byte field is little-endian.
//
//   header (18 bytes) | image ID (IDLength bytes) | colour map | pixels | ...
//
// A TGA 2.0 file ends in a 26-byte footer (the offsets of the extension and
// developer areas, then "TRUEVISION-XFILE.\0"); the reader never needs it.
// The format has no signature: a file is TGA by its name.

#include <cstdint>

#include "formats/FormatTable.h"

namespace bumpnorm {

// --- Limits ---------------------------------------------------------------

// Sides, colour map lengths and first entries are 16-bit fields: nothing
// larger can be stored, and the written file holds the same bound (a TGA
// output refuses larger pictures before reading them: kMaxTgaSide is the
// format table's).
constexpr std::uint32_t kMaxTgaColourMapEntries = 0xFFFF;
// Colour-mapped pixels are indices of 8 or 16 bits.
constexpr std::uint32_t kMaxTgaIndexBits = 16;
// A run-length packet holds at most this many pixels (its count is 7 bits,
// plus one).
constexpr std::uint32_t kMaxTgaPacketPixels = 128;

// --- Header ----------------------------------------------------------------

constexpr std::uint32_t kTgaHeaderBytes = 18;

struct TgaHeader {
    std::uint8_t idLength = 0;
    std::uint8_t colorMapType = 0;  // 0: none, 1: present
    std::uint8_t imageType = 0;
    std::uint16_t colorMapFirstEntry = 0;
    std::uint16_t colorMapLength = 0;
    std::uint8_t colorMapEntrySize = 0;  // bits: 15, 16, 24 or 32
    std::uint16_t xOrigin = 0;
    std::uint16_t yOrigin = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t pixelDepth = 0;  // bits per stored pixel
    // Bits 0-3: attribute (alpha) bits per pixel; bit 4: rows stored right to
    // left; bit 5: top row first; bits 6-7: interleaving.
    std::uint8_t imageDescriptor = 0;
};

// ColorMapType values; 2 to 127 are reserved, 128 to 255 the developer's.
constexpr std::uint8_t kTgaNoColorMap = 0;
constexpr std::uint8_t kTgaColorMap = 1;

// ImageType values.
constexpr std::uint8_t kTgaNoImage = 0;
constexpr std::uint8_t kTgaColorMapped = 1;
constexpr std::uint8_t kTgaTrueColor = 2;
constexpr std::uint8_t kTgaGrey = 3;
constexpr std::uint8_t kTgaRleFlag = 8;                      // 9, 10, 11: the above run-length encoded
constexpr std::uint8_t kTgaHuffmanColorMapped = 32;          // Huffman, delta and run-length
constexpr std::uint8_t kTgaHuffmanColorMappedQuadtree = 33;  // the same in four-pass quadtree order

// ImageDescriptor fields.
constexpr std::uint8_t kTgaAttributeBitsMask = 0x0F;
constexpr std::uint8_t kTgaRightToLeft = 0x10;
constexpr std::uint8_t kTgaTopToBottom = 0x20;
constexpr std::uint8_t kTgaInterleaveMask = 0xC0;

// --- Footer ----------------------------------------------------------------

constexpr char kTgaFooterSignature[] = "TRUEVISION-XFILE.";  // with its terminating zero: 18 bytes
constexpr std::uint32_t kTgaFooterBytes = 8 + sizeof kTgaFooterSignature;

// --- Samples ---------------------------------------------------------------

// A 5-bit sample widened to 8 bits as common decoders widen it:
// floor(v x 255 / 31).
constexpr std::uint8_t widenFiveBits(std::uint32_t value) {
    return static_cast<std::uint8_t>(value * 255 / 31);
}

// Whether a width x height normal map fits a TGA file's 16-bit sides.
constexpr bool fitsTgaOutput(std::uint64_t width, std::uint64_t height) {
    return width <= kMaxTgaSide && height <= kMaxTgaSide;
}

}  // namespace bumpnorm
