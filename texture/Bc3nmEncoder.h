#pragma once

// BC3 blocks of a normal map's x and y in the "nm" layout that engines
// without BC5 sample: x in the alpha block, y in the colour block's green,
// red 255 (so that shaders multiplying red by alpha read x) and blue 0.
//
// A BC3 block is 16 bytes: the alpha block, which is a BC4 block
// (texture/Bc5Encoder.h), then the colour block: color0 and color1 as
// little-endian RGB565 (red in the top 5 bits, green in the middle 6, blue
// in the low 5), then 32 bits of 2-bit indices, the texel at (x, y) at bits
// 2 (4 y + x). BC3's colour block always has four colours: color0, color1,
// (2 color0 + color1) / 3 and (color0 + 2 color1) / 3, a 6-bit green g read
// as the 8-bit (g << 2) | (g >> 4). This encoder writes color0 > color1 or
// the two equal with every index 0, so readers that treat the block as
// BC1's (where color0 <= color1 means three colours and black) read the same.

#include <cstddef>
#include <cstdint>

#include "texture/Bc5Encoder.h"

namespace bumpnorm {

constexpr std::size_t kBc3BlockBytes = 16;

// The 8-bit value a 6-bit green stands for.
constexpr int expandGreen6(int g) {
    return (g << 2) | (g >> 4);
}

// The green colour block's squared error for 6-bit greens high >= low
// (color0 = high, color1 = low), counted 9 times (in thirds of a step, so
// that the interpolated colours are whole numbers): each texel takes its
// nearest of the four, and with high == low every texel color0.
std::uint32_t bc3GreenError(const std::uint8_t values[16], int high, int low);

// Encodes 16 greens (row by row) as a colour block of the layout into
// out[0..7]: the best pair of a search around the values' extremes and
// least-squares refits; with exhaustive the best of all pairs.
void encodeBc3nmColourBlock(const std::uint8_t values[16], std::uint8_t out[8], bool exhaustive = false);

// As encodeBc5BlockRows (the first channel x, the second y), each block the
// alpha block of x (the BC4 block that BC5 would make of it) and the colour
// block of y. With exhaustive, both blocks' best of all endpoint pairs.
void encodeBc3nmBlockRows(const TwoChannelLevel& level, std::int32_t firstBlockRow, std::int32_t blockRows,
                          std::uint8_t* out, bool exhaustive = false);

}  // namespace bumpnorm
