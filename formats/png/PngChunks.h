#pragma once

// PNG chunks on the writing side: the file signature, the IHDR fields and
// the framing of a chunk (length, type, data, CRC-32 of type and data).

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/FileIo.h"
#include "common/Image.h"

namespace bumpnorm {

constexpr std::array<std::uint8_t, 8> kPngFileSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The PNG standard bounds a chunk's length (and the picture's sides) by 2^31 - 1.
constexpr std::uint32_t kPngMaxChunkLength = 0x7FFFFFFFu;

constexpr std::uint8_t kPngColourTypeRgb = 2;
constexpr std::uint8_t kPngColourTypeRgba = 6;

// The 13 data bytes of IHDR, in the PNG standard's field order.
struct PngIhdr {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 8;
    std::uint8_t colourType = kPngColourTypeRgb;
    std::uint8_t compressionMethod = 0;  // deflate
    std::uint8_t filterMethod = 0;       // the five adaptive filters
    std::uint8_t interlaceMethod = 0;    // none
};
constexpr std::size_t kPngIhdrBytes = 13;
std::array<std::uint8_t, kPngIhdrBytes> ihdrBytes(const PngIhdr& ihdr);

void putBe32(std::uint8_t* p, std::uint32_t value);

// CRC-32 of the bytes, continuing crc (0 to start), as chunks use it.
std::uint32_t chunkCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// The CRC of two pieces joined, from the CRC of each and the second's size.
std::uint32_t combineChunkCrc(std::uint32_t first, std::uint32_t second, std::size_t secondSize);

// Writes one chunk whose data is the pieces joined (at most
// kPngMaxChunkLength bytes). dataCrc, when given, is the CRC of the data
// alone, computed ahead (for example on the thread that made the data).
bool writeChunk(ByteSink& sink, const char (&type)[5], const ConstBytes* pieces, std::size_t count, Error& error);
bool writeChunkWithCrc(ByteSink& sink, const char (&type)[5], const ConstBytes* pieces, std::size_t count,
                       std::uint32_t dataCrc, Error& error);

}  // namespace bumpnorm
