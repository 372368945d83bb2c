#pragma once

// BC5 (two BC4 channels per 4 x 4 block) encoding of one texture level.

#include <cstddef>
#include <cstdint>

namespace bumpnorm {

// One BC4 block: endpoints red0 and red1, then 48 bits of 3-bit indices, the
// texel at (x, y) in the block at bits 3 (4 y + x) of the little-endian
// 48-bit word. With red0 > red1 the palette is 8 values between the two,
// otherwise 6 values plus 0 and 255.
constexpr std::size_t kBc4BlockBytes = 8;
constexpr std::size_t kBc5BlockBytes = 2 * kBc4BlockBytes;

// The bytes of one BC5-encoded level of width x height texels (both at
// least 1): one block per started 4 x 4 square.
std::size_t bc5LevelBytes(std::int32_t width, std::int32_t height);

// A level of two 8-bit channels: texel (c, r) holds xy[r * rowStride + 2 c]
// (the first channel) and xy[r * rowStride + 2 c + 1] (the second).
struct TwoChannelLevel {
    const std::uint8_t* xy = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t rowStride = 0;
};

// The two channels' 16 values (row by row) of the block at block column bc
// and block row br, texels past the level's right or bottom edge repeating
// its last column and row.
void gatherTwoChannelBlock(const TwoChannelLevel& level, std::int32_t bc, std::int32_t br, std::uint8_t first[16],
                           std::uint8_t second[16]);

// Encodes the block rows firstBlockRow .. firstBlockRow + blockRows - 1 of
// level into out, one 16-byte block after another, left to right and top to
// bottom: each block the first channel's BC4 block, then the second's. Blocks
// past the level's right or bottom edge repeat its last column and row. Each
// block depends only on its own texels, so bands (or views of a band's rows
// alone) may be encoded on any thread in any order with the same bytes. The
// squared error of a level stays within a few percent of the sum of its
// blocks' optima.
void encodeBc5BlockRows(const TwoChannelLevel& level, std::int32_t firstBlockRow, std::int32_t blockRows,
                        std::uint8_t* out);

// The same with every block's best endpoints of all 65536 pairs, at about a
// millisecond a block: for levels of at most kBc5ExhaustiveBlocks blocks (the
// last levels of a mip chain), where a block or two more than the optimum
// would weigh on the whole level.
void encodeBc5BlockRowsExhaustive(const TwoChannelLevel& level, std::int32_t firstBlockRow, std::int32_t blockRows,
                                  std::uint8_t* out);

// Encodes one BC4 block of 16 values (row by row) into out[0..7].
void encodeBc4Block(const std::uint8_t values[16], std::uint8_t out[kBc4BlockBytes]);

// The same with the best of all 65536 endpoint pairs.
void encodeBc4BlockExhaustive(const std::uint8_t values[16], std::uint8_t out[kBc4BlockBytes]);
constexpr std::int32_t kBc5ExhaustiveBlocks = 4;

}  // namespace bumpnorm
