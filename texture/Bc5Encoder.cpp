#include "texture/Bc5Encoder.h"

#include <algorithm>

namespace bumpnorm {

std::size_t bc5LevelBytes(std::int32_t width, std::int32_t height) {
    const auto across = static_cast<std::size_t>((width + 3) / 4);
    const auto down = static_cast<std::size_t>((height + 3) / 4);
    return across * down * kBc5BlockBytes;
}

void encodeBc4Block(const std::uint8_t values[16], std::uint8_t out[kBc4BlockBytes]) {
    const std::uint8_t low = *std::min_element(values, values + 16);
    const std::uint8_t high = *std::max_element(values, values + 16);
    // Eight-value palette: index 0 is red0, 1 is red1, 2..7 step from red0 to red1.
    int palette[8];
    palette[0] = high;
    palette[1] = low;
    for (int i = 1; i < 7; ++i) palette[i + 1] = ((7 - i) * high + i * low) / 7;
    std::uint64_t indices = 0;
    for (int t = 0; t < 16; ++t) {
        int best = 0;
        int bestError = 1 << 30;
        for (int i = 0; i < 8; ++i) {
            const int d = values[t] - palette[i];
            if (d * d < bestError) {
                bestError = d * d;
                best = i;
            }
        }
        indices |= static_cast<std::uint64_t>(best) << (3 * t);
    }
    out[0] = high;
    out[1] = low;
    for (int b = 0; b < 6; ++b) out[2 + b] = static_cast<std::uint8_t>(indices >> (8 * b));
}

void encodeBc5BlockRows(const TwoChannelLevel& level, std::int32_t firstBlockRow, std::int32_t blockRows,
                        std::uint8_t* out) {
    const std::int32_t across = (level.width + 3) / 4;
    for (std::int32_t br = firstBlockRow; br < firstBlockRow + blockRows; ++br) {
        for (std::int32_t bc = 0; bc < across; ++bc) {
            std::uint8_t channel[2][16];
            for (int y = 0; y < 4; ++y) {
                const std::int32_t r = std::min(4 * br + y, level.height - 1);
                for (int x = 0; x < 4; ++x) {
                    const std::int32_t c = std::min(4 * bc + x, level.width - 1);
                    const std::uint8_t* texel = level.xy + r * level.rowStride + 2 * c;
                    channel[0][4 * y + x] = texel[0];
                    channel[1][4 * y + x] = texel[1];
                }
            }
            encodeBc4Block(channel[0], out);
            encodeBc4Block(channel[1], out + kBc4BlockBytes);
            out += kBc5BlockBytes;
        }
    }
}

}  // namespace bumpnorm
