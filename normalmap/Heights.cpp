#include "normalmap/Heights.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "common/Parallel.h"

namespace bumpnorm {
namespace {

// Luma weights in ten-thousandths (the Rec. 709 coefficients), rounded to
// nearest; 65535 x 10000 + 5000 still fits 32 bits.
constexpr std::uint32_t kLumaRed = 2126;
constexpr std::uint32_t kLumaGreen = 7152;
constexpr std::uint32_t kLumaBlue = 722;
constexpr std::uint32_t kLumaScale = 10000;

template <typename Sample>
struct Luma {
    Sample operator()(const Sample* p) const {
        return static_cast<Sample>((kLumaRed * p[0] + kLumaGreen * p[1] + kLumaBlue * p[2] + kLumaScale / 2) /
                                   kLumaScale);
    }
};

template <typename Sample>
struct Largest {
    Sample operator()(const Sample* p) const { return std::max(std::max(p[0], p[1]), p[2]); }
};

template <typename Sample, int kIndex>
struct SampleAt {
    Sample operator()(const Sample* p) const { return p[kIndex]; }
};

// A height rule followed by top - h.
template <typename Sample, typename Rule>
struct Inverted {
    Sample operator()(const Sample* p) const {
        return static_cast<Sample>(static_cast<Sample>(~Sample{0}) - Rule()(p));
    }
};

// Fills one plane row from one picture row: a plain loop over a fixed pixel
// width, which the compiler vectorizes.
template <typename Sample, int kChannels, typename Rule>
void fillRow(const Sample* __restrict in, Sample* __restrict out, std::int32_t width) {
    const Rule rule;
    for (std::int32_t c = 0; c < width; ++c) out[c] = rule(in + static_cast<std::ptrdiff_t>(c) * kChannels);
}

template <typename Sample, int kChannels, typename Rule>
void fillPlane(const Image& picture, Sample* plane, unsigned threads) {
    const std::int32_t width = picture.width;
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(picture.height);
    parallelFor(static_cast<std::uint64_t>(picture.height), threadsFor(pixels, threads),
                [&](unsigned, std::uint64_t begin, std::uint64_t end) {
                    for (std::uint64_t r = begin; r < end; ++r) {
                        const auto* in = reinterpret_cast<const Sample*>(picture.row(static_cast<std::int32_t>(r)));
                        fillRow<Sample, kChannels, Rule>(in, plane + r * static_cast<std::uint64_t>(width), width);
                    }
                });
}

template <typename Sample, typename Rule>
void fillPlaneOf(const Image& picture, Sample* plane, unsigned threads) {
    if (picture.channels() == 4)
        fillPlane<Sample, 4, Rule>(picture, plane, threads);
    else
        fillPlane<Sample, 3, Rule>(picture, plane, threads);
}

template <typename Sample, typename Rule>
void fillWithRule(const Image& picture, bool invert, Sample* plane, unsigned threads) {
    if (invert)
        fillPlaneOf<Sample, Inverted<Sample, Rule>>(picture, plane, threads);
    else
        fillPlaneOf<Sample, Rule>(picture, plane, threads);
}

template <typename Sample>
void fillHeights(const Image& picture, HeightChannel channel, bool invert, Sample* plane, unsigned threads) {
    switch (channel) {
        case HeightChannel::kRed:
            return fillWithRule<Sample, SampleAt<Sample, 0>>(picture, invert, plane, threads);
        case HeightChannel::kGreen:
            return fillWithRule<Sample, SampleAt<Sample, 1>>(picture, invert, plane, threads);
        case HeightChannel::kBlue:
            return fillWithRule<Sample, SampleAt<Sample, 2>>(picture, invert, plane, threads);
        case HeightChannel::kLuma:
            return fillWithRule<Sample, Luma<Sample>>(picture, invert, plane, threads);
        case HeightChannel::kMax:
            return fillWithRule<Sample, Largest<Sample>>(picture, invert, plane, threads);
        case HeightChannel::kAlpha:
            // Only pictures with four samples get here.
            if (invert) return fillPlane<Sample, 4, Inverted<Sample, SampleAt<Sample, 3>>>(picture, plane, threads);
            return fillPlane<Sample, 4, SampleAt<Sample, 3>>(picture, plane, threads);
    }
}

int colourIndex(HeightChannel channel) {
    switch (channel) {
        case HeightChannel::kGreen:
            return 1;
        case HeightChannel::kBlue:
            return 2;
        default:
            return 0;
    }
}

bool isColourSample(HeightChannel channel) {
    return channel == HeightChannel::kRed || channel == HeightChannel::kGreen || channel == HeightChannel::kBlue;
}

}  // namespace

bool selectHeights(const Image& picture, HeightChannel channel, bool invert, HeightPlane& heights, Error& error,
                   unsigned threads) {
    if (needsAlpha(channel) && !picture.hasAlpha()) {
        error = Error::format("the picture stores no alpha to take the height from (--height alpha)");
        return false;
    }
    const std::size_t sampleBytes = static_cast<std::size_t>(picture.bitsPerSample()) / 8;
    HeightView view;
    view.width = picture.width;
    view.height = picture.height;
    view.bitsPerSample = picture.bitsPerSample();

    if (!invert && isColourSample(channel)) {
        view.data = picture.pixels.get() + sampleBytes * static_cast<std::size_t>(colourIndex(channel));
        view.rowStride = static_cast<std::ptrdiff_t>(picture.rowBytes());
        view.sampleStride = static_cast<std::ptrdiff_t>(picture.pixelBytes());
        heights.samples_.reset();
        heights.view_ = view;
        return true;
    }

    const std::size_t planeBytes =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * sampleBytes;
    std::unique_ptr<std::uint8_t[]> samples(new (std::nothrow) std::uint8_t[std::max<std::size_t>(planeBytes, 1)]);
    if (!samples) {
        error = Error::outOfMemory(picture.width, picture.height);
        return false;
    }
    if (sampleBytes == 2)
        fillHeights(picture, channel, invert, reinterpret_cast<std::uint16_t*>(samples.get()), threads);
    else
        fillHeights(picture, channel, invert, samples.get(), threads);
    view.data = samples.get();
    view.rowStride = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(picture.width) * sampleBytes);
    view.sampleStride = static_cast<std::ptrdiff_t>(sampleBytes);
    heights.samples_ = std::move(samples);
    heights.view_ = view;
    return true;
}

}  // namespace bumpnorm
