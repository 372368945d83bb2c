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
void fillRow(const std::uint8_t* in, std::uint8_t* out, std::int32_t width) {
    const Rule rule;
    const auto* __restrict samples = reinterpret_cast<const Sample*>(in);
    auto* __restrict heights = reinterpret_cast<Sample*>(out);
    for (std::int32_t c = 0; c < width; ++c) heights[c] = rule(samples + static_cast<std::ptrdiff_t>(c) * kChannels);
}

template <typename Sample, int kChannels, typename Rule>
HeightRowFiller fillerWithInvert(bool invert) {
    if (invert) return &fillRow<Sample, kChannels, Inverted<Sample, Rule>>;
    return &fillRow<Sample, kChannels, Rule>;
}

// Grey pictures (one sample, or grey and alpha) have red = green = blue =
// grey, and so luma and max are the grey too.
template <typename Sample, int kChannels>
HeightRowFiller fillerFor(HeightChannel channel, bool invert) {
    constexpr bool kGrey = kChannels < 3;
    switch (channel) {
        case HeightChannel::kRed:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
        case HeightChannel::kGreen:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kGrey ? 0 : 1>>(invert);
        case HeightChannel::kBlue:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kGrey ? 0 : 2>>(invert);
        case HeightChannel::kLuma:
            if constexpr (kGrey)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
            else
                return fillerWithInvert<Sample, kChannels, Luma<Sample>>(invert);
        case HeightChannel::kMax:
            if constexpr (kGrey)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
            else
                return fillerWithInvert<Sample, kChannels, Largest<Sample>>(invert);
        case HeightChannel::kAlpha:
            if constexpr (kChannels == 2 || kChannels == 4)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kChannels - 1>>(invert);
            else
                return nullptr;
    }
    return nullptr;
}

template <typename Sample>
HeightRowFiller fillerForChannels(int channels, HeightChannel channel, bool invert) {
    switch (channels) {
        case 1:
            return fillerFor<Sample, 1>(channel, invert);
        case 2:
            return fillerFor<Sample, 2>(channel, invert);
        case 3:
            return fillerFor<Sample, 3>(channel, invert);
        case 4:
            return fillerFor<Sample, 4>(channel, invert);
        default:
            return nullptr;
    }
}

bool isColourSample(HeightChannel channel) {
    return channel == HeightChannel::kRed || channel == HeightChannel::kGreen || channel == HeightChannel::kBlue;
}

}  // namespace

int colourSampleIndex(HeightChannel channel, int channels) {
    if (channels < 3) return 0;
    switch (channel) {
        case HeightChannel::kGreen:
            return 1;
        case HeightChannel::kBlue:
            return 2;
        default:
            return 0;
    }
}

HeightRowFiller heightRowFiller(int channels, int bitsPerSample, HeightChannel channel, bool invert) {
    if (bitsPerSample == 16) return fillerForChannels<std::uint16_t>(channels, channel, invert);
    if (bitsPerSample == 8) return fillerForChannels<std::uint8_t>(channels, channel, invert);
    return nullptr;
}

bool viewHeights(const Image& picture, HeightChannel channel, bool invert, HeightView& view, Error& error) {
    if (needsAlpha(channel) && !picture.hasAlpha()) {
        error = Error::format("the picture stores no alpha to take the height from (--height alpha)");
        return false;
    }
    const std::size_t sampleBytes = static_cast<std::size_t>(picture.bitsPerSample()) / 8;
    view = HeightView();
    view.width = picture.width;
    view.height = picture.height;
    view.bitsPerSample = picture.bitsPerSample();
    view.rowStride = static_cast<std::ptrdiff_t>(picture.rowBytes());
    if (!invert && isColourSample(channel)) {
        view.data = picture.pixels.get() +
                    sampleBytes * static_cast<std::size_t>(colourSampleIndex(channel, picture.channels()));
        view.sampleStride = static_cast<std::ptrdiff_t>(picture.pixelBytes());
        return true;
    }
    view.data = picture.pixels.get();
    view.sampleStride = static_cast<std::ptrdiff_t>(sampleBytes);
    view.fill = heightRowFiller(picture.channels(), picture.bitsPerSample(), channel, invert);
    return true;
}

bool selectHeights(const Image& picture, HeightChannel channel, bool invert, HeightPlane& heights, Error& error,
                   unsigned threads) {
    HeightView view;
    if (!viewHeights(picture, channel, invert, view, error)) return false;
    heights.samples_.reset();
    if (view.fill == nullptr) {
        heights.view_ = view;
        return true;
    }
    const std::size_t sampleBytes = static_cast<std::size_t>(view.bitsPerSample) / 8;
    const std::size_t planeRowBytes = static_cast<std::size_t>(picture.width) * sampleBytes;
    const std::size_t planeBytes = planeRowBytes * static_cast<std::size_t>(picture.height);
    std::unique_ptr<std::uint8_t[]> samples(new (std::nothrow) std::uint8_t[std::max<std::size_t>(planeBytes, 1)]);
    if (!samples) {
        error = Error::outOfMemory(picture.width, picture.height);
        return false;
    }
    std::uint8_t* plane = samples.get();
    const std::uint64_t pixels = static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height);
    parallelFor(static_cast<std::uint64_t>(picture.height), threadsFor(pixels, threads),
                [&](unsigned, std::uint64_t begin, std::uint64_t end) {
                    for (auto r = static_cast<std::int32_t>(begin); r < static_cast<std::int32_t>(end); ++r)
                        view.fill(picture.row(r), plane + planeRowBytes * static_cast<std::size_t>(r), picture.width);
                });
    view.data = plane;
    view.rowStride = static_cast<std::ptrdiff_t>(planeRowBytes);
    view.fill = nullptr;
    heights.samples_ = std::move(samples);
    heights.view_ = view;
    return true;
}

}  // namespace bumpnorm
