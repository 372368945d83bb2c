// Heights taken from a decoded picture: which sample, computed how, and
// whether it is a view into the picture or a plane of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "TestSupport.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm::testing {
namespace {

struct Pixel {
    std::uint32_t r, g, b, a;
};

// A picture of the given layout whose pixel (row, column) holds pixels[row * width + column].
Image pictureOf(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, const std::vector<Pixel>& pixels) {
    Image picture;
    EXPECT_TRUE(picture.allocate(width, height, bitsPerPixel));
    const int channels = picture.channels();
    for (std::int32_t r = 0; r < height; ++r) {
        for (std::int32_t c = 0; c < width; ++c) {
            const Pixel& p = pixels[static_cast<std::size_t>(r * width + c)];
            const std::uint32_t samples[4] = {p.r, p.g, p.b, p.a};
            for (int s = 0; s < channels; ++s) {
                std::uint8_t* at =
                    picture.row(r) + (static_cast<std::size_t>(c) * channels + s) * (bitsPerPixel >= 48 ? 2 : 1);
                if (bitsPerPixel >= 48) {
                    const auto sample = static_cast<std::uint16_t>(samples[s]);
                    std::memcpy(at, &sample, 2);
                } else {
                    *at = static_cast<std::uint8_t>(samples[s]);
                }
            }
        }
    }
    return picture;
}

std::uint32_t heightAt(const HeightView& view, std::int32_t r, std::int32_t c) {
    const std::uint8_t* at = view.data + r * view.rowStride + c * view.sampleStride;
    if (view.bitsPerSample == 8) return *at;
    std::uint16_t sample;
    std::memcpy(&sample, at, 2);
    return sample;
}

// The height rules, written out per pixel.
std::uint32_t expectedHeight(const Pixel& p, HeightSource channel, bool invert, std::uint32_t top) {
    std::uint32_t h = 0;
    switch (channel) {
        case HeightSource::kRed:
            h = p.r;
            break;
        case HeightSource::kGreen:
            h = p.g;
            break;
        case HeightSource::kBlue:
            h = p.b;
            break;
        case HeightSource::kAlpha:
            h = p.a;
            break;
        case HeightSource::kLuma:
            h = (2126 * p.r + 7152 * p.g + 722 * p.b + 5000) / 10000;
            break;
        case HeightSource::kMax:
            h = std::max({p.r, p.g, p.b});
            break;
    }
    return invert ? top - h : h;
}

// count pixels of random samples 0..top, the same for the same seed.
std::vector<Pixel> randomPixels(std::int32_t count, std::uint32_t top, std::uint32_t seed) {
    std::vector<Pixel> pixels;
    for (std::int32_t i = 0; i < count; ++i) {
        Pixel p;
        for (std::uint32_t* s : {&p.r, &p.g, &p.b, &p.a}) {
            seed = seed * 1103515245u + 12345u;
            *s = (seed >> 8) % (top + 1);
        }
        pixels.push_back(p);
    }
    return pixels;
}

constexpr HeightSource kChannels[] = {HeightSource::kRed,   HeightSource::kGreen, HeightSource::kBlue,
                                       HeightSource::kAlpha, HeightSource::kLuma,  HeightSource::kMax};

TEST(Heights, TakesEachChannelAtTheSamplesOwnDepth) {
    // Odd sizes, several threads: each thread's rows must land in their own
    // place in the plane.
    const std::int32_t width = 37, height = 23;
    for (const std::int32_t bits : {24, 32, 48, 64}) {
        const std::uint32_t top = bits >= 48 ? 65535 : 255;
        std::vector<Pixel> pixels = randomPixels(width * height, top, 12345);
        pixels[0] = {top, top, top, top};  // the largest luma sum
        pixels[1] = {0, 0, 0, 0};
        const Image picture = pictureOf(width, height, bits, pixels);
        for (const HeightSource channel : kChannels) {
            if (channel == HeightSource::kAlpha && !picture.hasAlpha()) continue;
            for (const bool invert : {false, true}) {
                for (const unsigned threads : {1u, 4u}) {
                    HeightPlane heights;
                    Error error;
                    ASSERT_TRUE(selectHeights(picture, channel, invert, heights, error, threads)) << error.message;
                    const HeightView& view = heights.view();
                    ASSERT_EQ(view.width, width);
                    ASSERT_EQ(view.height, height);
                    ASSERT_EQ(view.bitsPerSample, bits >= 48 ? 16 : 8);
                    int wrong = 0;
                    for (std::int32_t r = 0; r < height; ++r)
                        for (std::int32_t c = 0; c < width; ++c)
                            wrong +=
                                heightAt(view, r, c) !=
                                expectedHeight(pixels[static_cast<std::size_t>(r * width + c)], channel, invert, top);
                    EXPECT_EQ(wrong, 0) << bits << " bits, channel " << static_cast<int>(channel) << ", invert "
                                        << invert << ", " << threads << " threads";
                }
            }
        }
    }
}

TEST(Heights, RoundsLumaToNearest) {
    struct Case {
        Pixel pixel;
        std::int32_t bits;
        std::uint32_t luma;
    };
    for (const Case& c : {
             Case{{0, 14, 76, 0}, 24, 16},       // 15.5 exactly: up
             Case{{0, 0, 6, 0}, 24, 0},          // 0.4332: down
             Case{{1, 1, 0, 0}, 24, 1},          // 0.9278: up
             Case{{200, 200, 200, 9}, 32, 200},  // grey stays grey
             Case{{65535, 0, 0, 0}, 48, 13933},
             Case{{0, 65535, 65535, 0}, 64, 51602},
             Case{{65535, 65535, 65535, 0}, 48, 65535},
         }) {
        const Image picture = pictureOf(1, 1, c.bits, {c.pixel});
        HeightPlane heights;
        Error error;
        ASSERT_TRUE(selectHeights(picture, HeightSource::kLuma, false, heights, error)) << error.message;
        EXPECT_EQ(heightAt(heights.view(), 0, 0), c.luma) << c.pixel.r << " " << c.pixel.g << " " << c.pixel.b;
    }
}

TEST(Heights, ViewsASingleColourStraightInThePicture) {
    for (const std::int32_t bits : {24, 32, 48, 64}) {
        const Image picture = pictureOf(3, 2, bits, std::vector<Pixel>(6, Pixel{1, 2, 3, 4}));
        const std::size_t sampleBytes = bits >= 48 ? 2 : 1;
        for (const HeightSource channel : {HeightSource::kRed, HeightSource::kGreen, HeightSource::kBlue}) {
            HeightPlane heights;
            Error error;
            ASSERT_TRUE(selectHeights(picture, channel, false, heights, error));
            EXPECT_FALSE(heights.ownsSamples());
            const HeightView& view = heights.view();
            EXPECT_EQ(view.data, picture.pixels.get() + sampleBytes * static_cast<std::size_t>(channel));
            EXPECT_EQ(view.sampleStride, static_cast<std::ptrdiff_t>(picture.pixelBytes()));
            EXPECT_EQ(view.rowStride, static_cast<std::ptrdiff_t>(picture.rowBytes()));
        }
        for (const HeightSource channel : {HeightSource::kLuma, HeightSource::kMax}) {
            HeightPlane heights;
            Error error;
            ASSERT_TRUE(selectHeights(picture, channel, false, heights, error));
            EXPECT_TRUE(heights.ownsSamples());
            EXPECT_EQ(heights.view().sampleStride, static_cast<std::ptrdiff_t>(sampleBytes));
            EXPECT_EQ(heights.view().rowStride, static_cast<std::ptrdiff_t>(3 * sampleBytes));
        }
        HeightPlane inverted;
        Error error;
        ASSERT_TRUE(selectHeights(picture, HeightSource::kRed, true, inverted, error));
        EXPECT_TRUE(inverted.ownsSamples());
    }
}

TEST(Heights, RefusesAlphaOnAPictureWithoutOne) {
    for (const std::int32_t bits : {24, 48}) {
        const Image picture = pictureOf(2, 2, bits, std::vector<Pixel>(4, Pixel{9, 9, 9, 9}));
        HeightPlane heights;
        Error error;
        EXPECT_FALSE(selectHeights(picture, HeightSource::kAlpha, false, heights, error));
        EXPECT_EQ(error.kind(), ErrorKind::kFormat);
        EXPECT_EQ(error.message, "the picture stores no alpha to take the height from");
        EXPECT_EQ(heights.view().data, nullptr);
    }
}

// Luma and max over every 8-bit colour, in RGB and RGBA rows, against the
// rules written out (the row fillers compute them sixteen pixels at a time).
TEST(Heights, LumaAndMaxOfEveryEightBitColour) {
    // One pixel of each colour in rows of 4096, 2^24 of them; a sample of the
    // colours under the sanitizers. use(pixel, colour) for each in turn.
    const CaseSample sample(8);
    const auto eachColour = [&](auto&& use) {
        std::uint32_t pixel = 0;
        sample.forEachOf(1u << 24, [&](std::uint64_t colour) { use(pixel++, static_cast<std::uint32_t>(colour)); });
        return pixel;
    };
    const std::uint32_t colours = eachColour([](std::uint32_t, std::uint32_t) {});
    const std::int32_t width = 4096, height = static_cast<std::int32_t>((colours + width - 1) / width);
    for (const std::int32_t bits : {24, 32}) {
        Image picture;
        ASSERT_TRUE(picture.allocate(width, height, bits));
        std::memset(picture.pixels.get(), 0, picture.byteCount());
        const std::size_t pixelBytes = picture.pixelBytes();
        eachColour([&](std::uint32_t pixel, std::uint32_t colour) {
            std::uint8_t* p = picture.pixels.get() + pixelBytes * pixel;
            p[0] = static_cast<std::uint8_t>(colour >> 16);
            p[1] = static_cast<std::uint8_t>(colour >> 8);
            p[2] = static_cast<std::uint8_t>(colour);
            if (pixelBytes == 4) p[3] = static_cast<std::uint8_t>(colour * 7);
        });
        for (const HeightSource channel : {HeightSource::kLuma, HeightSource::kMax}) {
            for (const bool invert : {false, true}) {
                HeightPlane heights;
                Error error;
                ASSERT_TRUE(selectHeights(picture, channel, invert, heights, error, 4));
                std::uint32_t wrong = 0;
                eachColour([&](std::uint32_t pixel, std::uint32_t colour) {
                    const Pixel p{colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF, 0};
                    wrong += heights.view().data[pixel] != expectedHeight(p, channel, invert, 255);
                });
                EXPECT_EQ(wrong, 0u) << bits << " bits, channel " << static_cast<int>(channel) << ", invert " << invert;
            }
        }
    }
}

// The run does not make a plane: the generator fills its rows from the
// picture through the view. The normal map must be the plane's, for every
// rule, kernel and edge mode (the generator reads rows out of order at the
// edges and per thread).
TEST(Heights, GeneratorReadingThePictureGivesThePlanesNormalMap) {
    const std::int32_t width = 41, height = 19;
    for (const std::int32_t bits : {32, 64}) {
        const std::uint32_t top = bits >= 48 ? 65535 : 255;
        std::vector<Pixel> pixels = randomPixels(width * height, top, 777);
        const Image picture = pictureOf(width, height, bits, pixels);
        for (const HeightSource channel : kChannels) {
            for (const bool invert : {false, true}) {
                for (const SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel}) {
                    for (const EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp}) {
                        NormalOptions options;
                        options.bumpiness = 1.5;
                        options.kernel = kernel;
                        options.edges = edges;
                        options.alphaHeight = true;
                        HeightView view;
                        HeightPlane plane;
                        Error error;
                        ASSERT_TRUE(viewHeights(picture, channel, invert, view, error)) << error.message;
                        ASSERT_TRUE(selectHeights(picture, channel, invert, plane, error)) << error.message;
                        Image fromView, fromPlane;
                        GeneratorOptions generator;
                        generator.threads = 3;
                        ASSERT_TRUE(generateNormalMap(view, options, fromView, generator));
                        ASSERT_TRUE(generateNormalMapReference(plane.view(), options, fromPlane));
                        EXPECT_EQ(0, std::memcmp(fromView.pixels.get(), fromPlane.pixels.get(), fromView.byteCount()))
                            << bits << " bits, channel " << static_cast<int>(channel) << ", invert " << invert
                            << ", kernel " << static_cast<int>(kernel) << ", edges " << static_cast<int>(edges);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace bumpnorm::testing
