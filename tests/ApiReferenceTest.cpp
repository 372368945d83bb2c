// Pictures in a caller's buffer, of every channel count, depth, row padding
// and height rule, made into normal maps through the public API and compared
// with the per-pixel reference over heights taken plainly from the samples.
// The reference is the generator's own plain code: a test of the library's
// insides, so it is built with them and not with the public API's tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HeightmapFixtures.h"
#include "KnownPictures.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {
namespace {

// A normal map's samples in file order (x, y, z, then alpha).
std::vector<std::uint32_t> samplesInFileOrder(const bumpnorm::Picture& normals) {
    std::vector<std::uint32_t> out;
    const int channels = normals.channels(), bytes = normals.bitsPerSample() / 8;
    for (std::int32_t r = 0; r < normals.height(); ++r)
        for (std::int32_t c = 0; c < normals.width(); ++c)
            for (int s : {2, 1, 0, 3}) {
                if (s >= channels) continue;
                const std::uint8_t* at = normals.data() + normals.rowStride() * r + (c * channels + s) * bytes;
                std::uint16_t v = *at;
                if (bytes == 2) std::memcpy(&v, at, 2);
                out.push_back(v);
            }
    return out;
}

const HeightSource kSources[] = {HeightSource::kRed,   HeightSource::kGreen, HeightSource::kBlue,
                                 HeightSource::kAlpha, HeightSource::kLuma,  HeightSource::kMax};

// Every channel count, row padding and height rule of bitsPerSample-bit
// pictures gives the reference's normal map of heights taken plainly from
// the samples; alpha on a picture without it is refused as the picture's
// fault.
void checkCallersPictures(int bitsPerSample) {
    bumpnorm::Options options;
    options.bumpiness = 0.75;
    options.kernel = bumpnorm::SlopeKernel::kSobel;
    options.edges = bumpnorm::EdgeMode::kClamp;
    options.threads = 2;
    for (int channels = 1; channels <= 4; ++channels) {
        const KnownPicture known =
            knownPicture(7, 5, channels, bitsPerSample, bitsPerSample == 16 ? 65535 : 255, 10 + channels);
        for (int padding : {0, 1, 13}) {
            const CallersPicture picture = callersPicture(known, padding, padding % 2);
            for (std::size_t source = 0; source < std::size(kSources); ++source) {
                for (bool invert : {false, true}) {
                    SCOPED_TRACE(std::to_string(channels) + " channels, padding " + std::to_string(padding) +
                                 ", height " + std::to_string(source) + (invert ? ", inverted" : ""));
                    options.height = kSources[source];
                    options.invert = invert;
                    options.yDown = invert;
                    bumpnorm::Picture normals;
                    const bumpnorm::Status status = bumpnorm::makeNormalMap(picture.view, options, normals);
                    if (kSources[source] == bumpnorm::HeightSource::kAlpha && !storesAlpha(known)) {
                        EXPECT_EQ(status.kind, bumpnorm::ErrorKind::kFormat);
                        EXPECT_EQ(status.message, "the picture stores no alpha to take the height from");
                        EXPECT_TRUE(normals.empty());
                        continue;
                    }
                    ASSERT_TRUE(status.ok()) << status.message;
                    EXPECT_EQ(normals.width(), known.width);
                    EXPECT_EQ(normals.height(), known.height);
                    EXPECT_EQ(normals.channels(), 3);
                    EXPECT_EQ(normals.bitsPerSample(), 8);
                    EXPECT_EQ(normals.rowStride(), known.width * 3);
                    NormalOptions normal;
                    normal.bumpiness = options.bumpiness;
                    normal.kernel = SlopeKernel::kSobel;
                    normal.edges = EdgeMode::kClamp;
                    normal.yDown = invert;
                    EXPECT_EQ(samplesInFileOrder(normals), expectedNormals(known, kSources[source], invert, normal));
                }
            }
        }
    }
}

TEST(ApiReference, Reads8BitPicturesWithRowsWiderThanThePixels) {
    checkCallersPictures(8);
}

TEST(ApiReference, Reads16BitPicturesWithRowsWiderThanThePixels) {
    checkCallersPictures(16);
}

}  // namespace
}  // namespace bumpnorm::testing
