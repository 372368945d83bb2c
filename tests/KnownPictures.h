#pragma once

// Heightmap pictures whose samples the test knows, their BMP and PNG files
// built byte by byte, and copies of them in a caller's own buffer as the
// public API takes them. Nothing here uses the library's insides, so the
// tests of the public API may use it.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "BmpFixtures.h"
#include "PngFixtures.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {

// A picture of `channels` samples per pixel (1 grey, 2 grey + alpha, 3 RGB,
// 4 RGBA) of bitsPerSample bits, row by row from the top.
struct KnownPicture {
    int width = 0, height = 0, channels = 3, bitsPerSample = 8;
    std::vector<std::uint32_t> samples;

    std::uint32_t top() const { return bitsPerSample == 16 ? 65535u : 255u; }
    const std::uint32_t* pixel(int r, int c) const {
        return samples.data() + (static_cast<std::size_t>(r) * width + c) * channels;
    }
};

// Gentle slopes with noise of up to `noise` steps on every sample, so that
// both small and large differences occur.
inline KnownPicture knownPicture(int width, int height, int channels, int bitsPerSample, std::uint32_t noise,
                                 unsigned seed) {
    KnownPicture picture{width, height, channels, bitsPerSample, {}};
    std::mt19937 random(seed);
    const std::uint32_t top = picture.top();
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            for (int s = 0; s < channels; ++s) {
                const std::uint32_t slope = static_cast<std::uint32_t>(r * (3 + s) + c * (5 + 2 * s)) * (top / 255);
                picture.samples.push_back((slope + random() % (noise + 1)) % (top + 1));
            }
    return picture;
}

// A 24-bit bottom-up BMP file of an 8-bit RGB picture.
inline Bytes bmpFileOf(const KnownPicture& picture) {
    std::vector<std::vector<Rgb>> rows(static_cast<std::size_t>(picture.height));
    for (int r = 0; r < picture.height; ++r)
        for (int c = 0; c < picture.width; ++c) {
            const std::uint32_t* p = picture.pixel(picture.height - 1 - r, c);
            rows[static_cast<std::size_t>(r)].push_back(
                {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), static_cast<std::uint8_t>(p[2])});
        }
    BmpFixture f;
    f.width = picture.width;
    f.height = picture.height;
    f.pixelData = storeRows24(rows);
    return f.build();
}

// A PNG file of the picture: grey, grey + alpha, RGB or RGBA, samples
// big-endian at 16 bits.
inline Bytes pngFileOf(const KnownPicture& picture) {
    static constexpr std::uint8_t kColourTypes[] = {0, 0, 4, 2, 6};
    PngFixture f;
    f.width = static_cast<std::uint32_t>(picture.width);
    f.height = static_cast<std::uint32_t>(picture.height);
    f.bitDepth = static_cast<std::uint8_t>(picture.bitsPerSample);
    f.colourType = kColourTypes[picture.channels];
    for (int r = 0; r < picture.height; ++r) {
        Bytes row;
        for (int c = 0; c < picture.width; ++c)
            for (int s = 0; s < picture.channels; ++s) {
                const std::uint32_t v = picture.pixel(r, c)[s];
                if (picture.bitsPerSample == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
                row.push_back(static_cast<std::uint8_t>(v));
            }
        f.rows.push_back(row);
    }
    return buildPng(f);
}

inline bool storesAlpha(const KnownPicture& picture) {
    return picture.channels == 2 || picture.channels == 4;
}

// A caller's copy of a picture in its own buffer: samples in the machine's
// byte order, rows `padding` bytes wider than the pixels, and the buffer
// starting `offset` bytes into an allocation (odd offsets and paddings put
// 16-bit samples off their alignment).
struct CallersPicture {
    std::vector<std::uint8_t> buffer;
    PictureView view;
};

inline CallersPicture callersPicture(const KnownPicture& picture, int padding, int offset = 0) {
    const int sampleBytes = picture.bitsPerSample / 8;
    const std::ptrdiff_t stride = std::ptrdiff_t{picture.width} * picture.channels * sampleBytes + padding;
    CallersPicture out;
    out.buffer.assign(static_cast<std::size_t>(offset + stride * picture.height), 0xAB);
    std::uint8_t* base = out.buffer.data() + offset;
    for (int r = 0; r < picture.height; ++r)
        for (int c = 0; c < picture.width; ++c)
            for (int s = 0; s < picture.channels; ++s) {
                std::uint8_t* at = base + stride * r + (std::ptrdiff_t{c} * picture.channels + s) * sampleBytes;
                const std::uint32_t v = picture.pixel(r, c)[s];
                if (sampleBytes == 1) {
                    *at = static_cast<std::uint8_t>(v);
                } else {
                    const auto wide = static_cast<std::uint16_t>(v);
                    std::memcpy(at, &wide, 2);
                }
            }
    out.view = {base, picture.width, picture.height, stride, picture.channels, picture.bitsPerSample};
    return out;
}

}  // namespace bumpnorm::testing
