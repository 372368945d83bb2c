#pragma once

// The BMP file layout: header records with the format's published field
// names, the codes the format defines, and the limits this tool enforces.
// Every multi-byte field is little-endian.

#include <cstdint>

#include "formats/FormatTable.h"

namespace bumpnorm {

// --- Limits ---------------------------------------------------------------

// The bound on a BMP output, kMaxBmpFileBytes, is the format table's
// (formats/FormatTable.h): no picture whose 24-bit file would exceed it is
// accepted.
// A palette never has more entries than an 8-bit index can name.
constexpr std::uint32_t kMaxPaletteEntries = 256;
// The largest info header defined (BITMAPV5HEADER).
constexpr std::uint32_t kMaxInfoHeaderBytes = 124;

// --- Header records --------------------------------------------------------

constexpr std::uint16_t kBmpMagic = 0x4D42;  // "BM"
constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;  // BITMAPINFOHEADER
constexpr std::uint32_t kCoreHeaderBytes = 12;  // OS/2 1.x BITMAPCOREHEADER
constexpr std::uint32_t kOs2MinHeaderBytes = 16;
constexpr std::uint32_t kOs2MaxHeaderBytes = 64;  // OS/2 2.x BITMAPINFOHEADER2
constexpr std::uint32_t kV2HeaderBytes = 52;      // with RGB masks
constexpr std::uint32_t kV3HeaderBytes = 56;      // with RGBA masks
constexpr std::uint32_t kV4HeaderBytes = 108;
constexpr std::uint32_t kV5HeaderBytes = 124;
constexpr std::uint32_t kOutputHeaderBytes = kFileHeaderBytes + kInfoHeaderBytes;

struct BitmapFileHeader {
    std::uint16_t bfType = 0;
    std::uint32_t bfSize = 0;
    std::uint16_t bfReserved1 = 0;
    std::uint16_t bfReserved2 = 0;
    std::uint32_t bfOffBits = 0;
};

// The union of the info header forms: fields a shorter header lacks stay 0.
struct BitmapInfoHeader {
    std::uint32_t biSize = 0;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 0;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
    // BITMAPV2INFOHEADER and later, or the 12 or 16 bytes that follow a
    // 40-byte header whose compression is BI_BITFIELDS or BI_ALPHABITFIELDS.
    std::uint32_t bV4RedMask = 0;
    std::uint32_t bV4GreenMask = 0;
    std::uint32_t bV4BlueMask = 0;
    std::uint32_t bV4AlphaMask = 0;
    // BITMAPV4HEADER and later: the colour space (bV4CSType, bV5CSType).
    std::uint32_t bV4CSType = 0;
};

// biCompression codes. OS/2 2.x headers give 3 and 4 other meanings.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kOs2Huffman1D = 3;
constexpr std::uint32_t kOs2Rle24 = 4;

// Bytes per stored row: the row's bits rounded up to a whole number of
// 32-bit words. The bytes past the last pixel are filler.
constexpr std::uint64_t rowStride(std::uint64_t width, std::uint32_t bitsPerPixel) {
    return (width * bitsPerPixel + 31) / 32 * 4;
}

// Size of the 24-bit bottom-up file that holds a width x height picture.
constexpr std::uint64_t outputFileBytes(std::uint64_t width, std::uint64_t height) {
    return kOutputHeaderBytes + rowStride(width, 24) * height;
}

// Whether the 24-bit normal map of a width x height picture fits a BMP file:
// the bound a BMP output puts on any heightmap's size.
constexpr bool fitsBmpOutput(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 ||
           (width <= kMaxBmpFileBytes && height <= kMaxBmpFileBytes / rowStride(width, 24) &&
            outputFileBytes(width, height) <= kMaxBmpFileBytes);
}

}  // namespace bumpnorm
