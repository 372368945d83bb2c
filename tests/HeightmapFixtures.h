#pragma once

// The normal map expected of a heightmap whose samples the test knows
// (KnownPictures.h), computed plainly from those samples: the per-pixel
// reference over a height plane taken sample by sample, and the written file
// decoded by hand (BMP) or with libspng (PNG), so that neither side shares
// the tool's readers, height selection or fast paths. The reference is the
// library's own code: only the tests of its insides use this header.

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KnownPictures.h"
#include "common/Image.h"
#include "normalmap/NormalMap.h"
#include "normalmap/NormalOptions.h"

namespace bumpnorm::testing {

// The height of one pixel by the rule, written out.
inline std::uint32_t plainHeight(const KnownPicture& picture, int r, int c, HeightSource channel, bool invert) {
    const std::uint32_t* p = picture.pixel(r, c);
    const bool grey = picture.channels < 3;
    const std::uint32_t red = p[0], green = grey ? p[0] : p[1], blue = grey ? p[0] : p[2];
    std::uint32_t h = 0;
    switch (channel) {
        case HeightSource::kRed:
            h = red;
            break;
        case HeightSource::kGreen:
            h = green;
            break;
        case HeightSource::kBlue:
            h = blue;
            break;
        case HeightSource::kAlpha:
            h = p[picture.channels - 1];
            break;
        case HeightSource::kLuma:
            h = (2126 * red + 7152 * green + 722 * blue + 5000) / 10000;
            break;
        case HeightSource::kMax:
            h = std::max({red, green, blue});
            break;
    }
    return invert ? picture.top() - h : h;
}

// The expected samples of the written normal map in file order (x, y, z and
// maybe the height as alpha), from the per-pixel reference.
inline std::vector<std::uint32_t> expectedNormals(const KnownPicture& picture, HeightSource channel, bool invert,
                                                  const NormalOptions& options) {
    const std::size_t sampleBytes = static_cast<std::size_t>(picture.bitsPerSample) / 8;
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(picture.width) * picture.height * sampleBytes);
    for (int r = 0; r < picture.height; ++r)
        for (int c = 0; c < picture.width; ++c) {
            const std::uint32_t h = plainHeight(picture, r, c, channel, invert);
            std::uint8_t* at = plane.data() + (static_cast<std::size_t>(r) * picture.width + c) * sampleBytes;
            if (sampleBytes == 1) {
                *at = static_cast<std::uint8_t>(h);
            } else {
                const auto wide = static_cast<std::uint16_t>(h);
                std::memcpy(at, &wide, 2);
            }
        }
    HeightView view;
    view.data = plane.data();
    view.width = picture.width;
    view.height = picture.height;
    view.rowStride = static_cast<std::ptrdiff_t>(picture.width * sampleBytes);
    view.sampleStride = static_cast<std::ptrdiff_t>(sampleBytes);
    view.bitsPerSample = picture.bitsPerSample;
    Image normals;
    if (!generateNormalMapReference(view, options, normals)) return {};
    const int channels = normals.channels();
    std::vector<std::uint32_t> out;
    for (int r = 0; r < normals.height; ++r)
        for (int c = 0; c < normals.width; ++c)
            for (int s : {2, 1, 0, 3}) {
                if (s >= channels) continue;
                const std::uint8_t* at = normals.row(r) + (static_cast<std::size_t>(c) * channels + s) *
                                                              static_cast<std::size_t>(normals.bitsPerSample() / 8);
                std::uint16_t wide = *at;
                if (normals.bitsPerSample() == 16) std::memcpy(&wide, at, 2);
                out.push_back(wide);
            }
    return out;
}

// A written normal map decoded without the tool's readers: samples in file
// order, top row first.
struct DecodedNormals {
    std::string failure;  // empty when the file was read
    bool png = false;
    int width = 0, height = 0, channels = 0, bitsPerSample = 0;
    std::vector<std::uint32_t> samples;
};

inline DecodedNormals undecodable(std::string why) {
    DecodedNormals d;
    d.failure = std::move(why);
    return d;
}

inline std::uint32_t loadLe(const Bytes& file, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | file[at + static_cast<std::size_t>(i)];
    return v;
}

// The BMP files the tool writes: 24 bits, bottom-up, rows padded to 4 bytes.
inline DecodedNormals decodeBmpNormals(const Bytes& file) {
    DecodedNormals d;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return undecodable("not a BMP file");
    const std::uint32_t offset = loadLe(file, 10, 4);
    d.width = static_cast<int>(loadLe(file, 18, 4));
    d.height = static_cast<int>(loadLe(file, 22, 4));
    d.bitsPerSample = 8;
    d.channels = 3;
    if (loadLe(file, 28, 2) != 24 || d.width <= 0 || d.height <= 0) return undecodable("not a 24-bit bottom-up BMP");
    const std::size_t stride = (static_cast<std::size_t>(d.width) * 3 + 3) / 4 * 4;
    if (file.size() < offset + stride * static_cast<std::size_t>(d.height)) return undecodable("BMP pixels cut short");
    for (int r = 0; r < d.height; ++r) {
        const std::size_t row = offset + stride * static_cast<std::size_t>(d.height - 1 - r);
        for (int c = 0; c < d.width; ++c)
            for (int s : {2, 1, 0}) d.samples.push_back(file[row + static_cast<std::size_t>(c) * 3 + s]);
    }
    return d;
}

inline DecodedNormals decodePngNormals(const Bytes& file) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), file.data(), file.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RAW, &size) != 0)
        return undecodable("not a PNG file");
    DecodedNormals d;
    d.png = true;
    d.width = static_cast<int>(ihdr.width);
    d.height = static_cast<int>(ihdr.height);
    d.bitsPerSample = ihdr.bit_depth;
    d.channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                 : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR     ? 3
                                                                    : 0;
    if (d.channels == 0) return undecodable("a PNG normal map that is not RGB or RGBA");
    Bytes raw(size);
    if (int e = spng_decode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_RAW, 0))
        return undecodable(std::string("libspng: ") + spng_strerror(e));
    for (std::size_t i = 0; i < raw.size(); i += d.bitsPerSample / 8)
        d.samples.push_back(d.bitsPerSample == 16 ? std::uint32_t{raw[i]} << 8 | raw[i + 1] : raw[i]);
    return d;
}

inline DecodedNormals decodeNormals(const Bytes& file) {
    if (file.size() >= 8 && std::memcmp(file.data(), "\x89PNG", 4) == 0) return decodePngNormals(file);
    return decodeBmpNormals(file);
}

}  // namespace bumpnorm::testing
