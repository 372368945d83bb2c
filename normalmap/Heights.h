#pragma once

// The height the generator reads, taken from one channel of a decoded
// picture or computed from several.

#include <cstdint>
#include <memory>

#include "common/Image.h"
#include "normalmap/NormalOptions.h"

namespace bumpnorm {

// The heights of a picture: a view into the picture's own record where one
// channel serves as it is, else a plane of one sample per pixel owned here.
// A view into the record is valid while that record lives and is unchanged.
class HeightPlane {
public:
    HeightPlane() = default;
    HeightPlane(const HeightPlane&) = delete;
    HeightPlane& operator=(const HeightPlane&) = delete;
    HeightPlane(HeightPlane&&) noexcept = default;
    HeightPlane& operator=(HeightPlane&&) noexcept = default;
    ~HeightPlane() = default;

    const HeightView& view() const { return view_; }
    // True when the samples live here, so the picture may be released.
    bool ownsSamples() const { return samples_ != nullptr; }

private:
    friend bool selectHeights(const Image&, HeightSource, bool, HeightPlane&, Error&, unsigned);

    std::unique_ptr<std::uint8_t[]> samples_;
    HeightView view_;
};

// Whether the picture must be read with its alpha kept (DecodeOptions::keepAlpha).
constexpr bool needsAlpha(HeightSource channel) {
    return channel == HeightSource::kAlpha;
}

// Where red, green or blue stands in a pixel of `channels` samples: grey
// pictures (1 or 2 samples) hold all three in their one grey sample.
int colourSampleIndex(HeightSource channel, int channels);

// A HeightRowFiller (normalmap/NormalOptions.h) reads a row of a picture of
// `channels` interleaved samples of bitsPerSample bits: 1 grey, 2 grey and
// alpha, 3 red, green, blue, 4 red, green, blue, alpha.
// The filler for one layout and height rule (see selectHeights); null for a
// layout it does not know or alpha on a layout without it.
HeightRowFiller heightRowFiller(int channels, int bitsPerSample, HeightSource channel, bool invert);

// The heights of a decoded picture as a view that reads the picture itself,
// without a plane of its own: a strided view of red, green or blue, or rows
// that the generator fills by the rule (see selectHeights). Valid while the
// picture lives and is unchanged. False, with error set, for alpha on a
// picture without one.
bool viewHeights(const Image& picture, HeightSource channel, bool invert, HeightView& view, Error& error);

// Fills heights from a decoded picture (red, green, blue and maybe alpha, 8
// or 16 bits per sample), at the picture's own sample depth:
//   red, green, blue: that sample;  alpha: the fourth sample;
//   luma: (2126 R + 7152 G + 722 B + 5000) / 10000 in integers;
//   max: the largest of R, G and B;
//   invert: top - h, with top 255 or 65535.
// Red, green and blue without invert are views into the picture; the rest
// are computed into a plane of their own on up to `threads` threads (0: as
// many as the size repays). False, with error set, for alpha on a picture
// without one or when memory runs out.
bool selectHeights(const Image& picture, HeightSource channel, bool invert, HeightPlane& heights, Error& error,
                   unsigned threads = 0);

}  // namespace bumpnorm
