#pragma once

// Reading the samples of a caller's picture for the check: one place that
// knows 8- and 16-bit samples and grey pictures.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

// The largest sample value of a view's depth.
inline unsigned topSample(const PictureView& view) {
    return view.bitsPerSample == 16 ? 65535u : 255u;
}

// Sample c (0 red, 1 green, 2 blue) of the pixel at column x of a row; grey
// pictures (1 or 2 channels) give their grey for each.
class SampleRow {
public:
    SampleRow(const PictureView& view, std::int32_t row)
        : data_(view.data + view.rowStride * static_cast<std::ptrdiff_t>(row)),
          pixelSamples_(view.channels),
          grey_(view.channels < 3),
          wide_(view.bitsPerSample == 16) {}

    unsigned at(std::int32_t x, int c) const {
        const std::size_t index = static_cast<std::size_t>(x) * static_cast<std::size_t>(pixelSamples_) +
                                  static_cast<std::size_t>(grey_ ? 0 : c);
        if (!wide_) return data_[index];
        std::uint16_t value;
        std::memcpy(&value, data_ + 2 * index, sizeof value);
        return value;
    }

private:
    const std::uint8_t* data_;
    int pixelSamples_;
    bool grey_;
    bool wide_;
};

}  // namespace bumpnorm::check
