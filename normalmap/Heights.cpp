#include "normalmap/Heights.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

#include "common/PackedTriple.h"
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
HeightRowFiller fillerFor(HeightSource channel, bool invert) {
    constexpr bool kGrey = kChannels < 3;
    switch (channel) {
        case HeightSource::kRed:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
        case HeightSource::kGreen:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kGrey ? 0 : 1>>(invert);
        case HeightSource::kBlue:
            return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kGrey ? 0 : 2>>(invert);
        case HeightSource::kLuma:
            if constexpr (kGrey)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
            else
                return fillerWithInvert<Sample, kChannels, Luma<Sample>>(invert);
        case HeightSource::kMax:
            if constexpr (kGrey)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, 0>>(invert);
            else
                return fillerWithInvert<Sample, kChannels, Largest<Sample>>(invert);
        case HeightSource::kAlpha:
            if constexpr (kChannels == 2 || kChannels == 4)
                return fillerWithInvert<Sample, kChannels, SampleAt<Sample, kChannels - 1>>(invert);
            else
                return nullptr;
    }
    return nullptr;
}

template <typename Sample>
HeightRowFiller fillerForChannels(int channels, HeightSource channel, bool invert) {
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

bool isColourSample(HeightSource channel) {
    return channel == HeightSource::kRed || channel == HeightSource::kGreen || channel == HeightSource::kBlue;
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Rows of 8-bit RGB or RGBA, sixteen pixels at a time: each channel gathered
// by byte shuffles, as the generator gathers its heights.

// The shuffle that moves channel kChannel of the pixels in load kLoad (16
// bytes of a run of kChannels-byte pixels) to those pixels' places among
// sixteen.
template <int kChannels, int kChannel, int kLoad>
__attribute__((target("ssse3"))) inline __m128i channelShuffle() {
    alignas(16) std::int8_t mask[16];
    for (int i = 0; i < 16; ++i) {
        const int at = i * kChannels + kChannel - 16 * kLoad;
        mask[i] = static_cast<std::int8_t>(at >= 0 && at < 16 ? at : -1);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

template <int kChannels, int kChannel, int kLoad>
__attribute__((target("ssse3"))) inline __m128i channelFromLoad(const std::uint8_t* pixels) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16 * kLoad));
    return _mm_shuffle_epi8(bytes, channelShuffle<kChannels, kChannel, kLoad>());
}

template <int kChannels, int kChannel>
__attribute__((target("ssse3"))) inline __m128i channelOfSixteen(const std::uint8_t* pixels) {
    __m128i channel = _mm_or_si128(
        _mm_or_si128(channelFromLoad<kChannels, kChannel, 0>(pixels), channelFromLoad<kChannels, kChannel, 1>(pixels)),
        channelFromLoad<kChannels, kChannel, 2>(pixels));
    if constexpr (kChannels == 4) channel = _mm_or_si128(channel, channelFromLoad<kChannels, kChannel, 3>(pixels));
    return channel;
}

// Luma of four pixels: the weighted sums from 16-bit pairs, then the integer
// quotient by 10000 as a single-precision quotient truncated. The sum (below
// 2^22) is exact as a float, and an exact quotient short of an integer k is at
// most k - 1/10000, farther from k than half the quotient's ulp (below 2^-16),
// so the correctly rounded quotient truncates alike.
__attribute__((target("ssse3"))) inline __m128i lumaOfFour(__m128i redGreen, __m128i blueOne) {
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(redGreen, _mm_set1_epi32(kLumaRed | kLumaGreen << 16)),
                                      _mm_madd_epi16(blueOne, _mm_set1_epi32(kLumaBlue | (kLumaScale / 2) << 16)));
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(static_cast<float>(kLumaScale))));
}

__attribute__((target("ssse3"))) inline __m128i lumaOfSixteen(__m128i red, __m128i green, __m128i blue) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i quarters[4];
    for (int half = 0; half < 2; ++half) {
        const __m128i r = half ? _mm_unpackhi_epi8(red, zero) : _mm_unpacklo_epi8(red, zero);
        const __m128i g = half ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero);
        const __m128i b = half ? _mm_unpackhi_epi8(blue, zero) : _mm_unpacklo_epi8(blue, zero);
        quarters[2 * half] = lumaOfFour(_mm_unpacklo_epi16(r, g), _mm_unpacklo_epi16(b, one));
        quarters[2 * half + 1] = lumaOfFour(_mm_unpackhi_epi16(r, g), _mm_unpackhi_epi16(b, one));
    }
    return _mm_packus_epi16(_mm_packs_epi32(quarters[0], quarters[1]), _mm_packs_epi32(quarters[2], quarters[3]));
}

template <int kChannels, HeightSource kRule>
__attribute__((target("ssse3"))) inline __m128i heightsOfSixteen(const std::uint8_t* pixels) {
    if constexpr (kRule == HeightSource::kRed) return channelOfSixteen<kChannels, 0>(pixels);
    if constexpr (kRule == HeightSource::kGreen) return channelOfSixteen<kChannels, 1>(pixels);
    if constexpr (kRule == HeightSource::kBlue) return channelOfSixteen<kChannels, 2>(pixels);
    if constexpr (kRule == HeightSource::kAlpha) return channelOfSixteen<kChannels, kChannels - 1>(pixels);
    const __m128i red = channelOfSixteen<kChannels, 0>(pixels), green = channelOfSixteen<kChannels, 1>(pixels),
                  blue = channelOfSixteen<kChannels, 2>(pixels);
    if constexpr (kRule == HeightSource::kMax) return _mm_max_epu8(red, _mm_max_epu8(green, blue));
    return lumaOfSixteen(red, green, blue);
}

template <int kChannels, HeightSource kRule, bool kInvert, typename Rule>
__attribute__((target("ssse3"))) void fillRowSsse3(const std::uint8_t* in, std::uint8_t* out, std::int32_t width) {
    std::int32_t c = 0;
    for (; c + 16 <= width; c += 16) {
        __m128i heights = heightsOfSixteen<kChannels, kRule>(in + static_cast<std::ptrdiff_t>(c) * kChannels);
        if constexpr (kInvert) heights = _mm_xor_si128(heights, _mm_set1_epi8(-1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), heights);
    }
    fillRow<std::uint8_t, kChannels, Rule>(in + static_cast<std::ptrdiff_t>(c) * kChannels, out + c, width - c);
}

template <int kChannels, HeightSource kRule, typename Rule>
HeightRowFiller vectorFillerWithInvert(bool invert) {
    if (invert) return &fillRowSsse3<kChannels, kRule, true, Inverted<std::uint8_t, Rule>>;
    return &fillRowSsse3<kChannels, kRule, false, Rule>;
}

template <int kChannels>
HeightRowFiller vectorFillerFor(HeightSource channel, bool invert) {
    using Sample = std::uint8_t;
    switch (channel) {
        case HeightSource::kRed:
            return vectorFillerWithInvert<kChannels, HeightSource::kRed, SampleAt<Sample, 0>>(invert);
        case HeightSource::kGreen:
            return vectorFillerWithInvert<kChannels, HeightSource::kGreen, SampleAt<Sample, 1>>(invert);
        case HeightSource::kBlue:
            return vectorFillerWithInvert<kChannels, HeightSource::kBlue, SampleAt<Sample, 2>>(invert);
        case HeightSource::kLuma:
            return vectorFillerWithInvert<kChannels, HeightSource::kLuma, Luma<Sample>>(invert);
        case HeightSource::kMax:
            return vectorFillerWithInvert<kChannels, HeightSource::kMax, Largest<Sample>>(invert);
        case HeightSource::kAlpha:
            if constexpr (kChannels == 4)
                return vectorFillerWithInvert<kChannels, HeightSource::kAlpha, SampleAt<Sample, 3>>(invert);
            else
                return nullptr;
    }
    return nullptr;
}
#endif

}  // namespace

int colourSampleIndex(HeightSource channel, int channels) {
    if (channels < 3) return 0;
    switch (channel) {
        case HeightSource::kGreen:
            return 1;
        case HeightSource::kBlue:
            return 2;
        default:
            return 0;
    }
}

HeightRowFiller heightRowFiller(int channels, int bitsPerSample, HeightSource channel, bool invert) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (bitsPerSample == 8 && hasSsse3()) {
        if (channels == 3) return vectorFillerFor<3>(channel, invert);
        if (channels == 4) return vectorFillerFor<4>(channel, invert);
    }
#endif
    if (bitsPerSample == 16) return fillerForChannels<std::uint16_t>(channels, channel, invert);
    if (bitsPerSample == 8) return fillerForChannels<std::uint8_t>(channels, channel, invert);
    return nullptr;
}

bool viewHeights(const Image& picture, HeightSource channel, bool invert, HeightView& view, Error& error) {
    if (needsAlpha(channel) && !picture.hasAlpha()) {
        error =
            Error::format(ErrorCode::kNoAlpha, "the picture stores no alpha to take the height from (--height alpha)");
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

bool selectHeights(const Image& picture, HeightSource channel, bool invert, HeightPlane& heights, Error& error,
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
