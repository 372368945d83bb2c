// Float heights: the EXR reader against files written by the OpenEXR
// library, and the float normal-map arithmetic against a plain per-pixel
// reference.

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <Imath/half.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ImageSupport.h"
#include "TestSupport.h"
#include "formats/ImageFile.h"
#include "normalmap/FloatHeights.h"
#include "normalmap/NormalMap.h"
#include "bumpnorm/bumpnorm.h"
#include "pipeline/Convert.h"
#include "pipeline/Plan.h"

namespace bumpnorm::testing {
namespace {

// Neither size is a multiple of the 8-pixel tiles used below: 23 = 8 + 8 + 7 and 17 = 8 + 8 + 1,
// so tiled files have partial tiles on the right and bottom edges.
constexpr int kWidth = 23, kHeight = 17;

// Channel values with fractions, negatives and values above 1.
float sampleAt(int channel, int r, int c) {
    // Computed in double and rounded to float once, so writeExr and expectedSample get identical
    // bits for the same arguments. Channel 0 at row 0, column 0 gives 0.3; over the channels used,
    // values stay within about -0.45 to 1.08.
    return static_cast<float>(std::sin(0.37 * c + 0.91 * r + channel) * 0.75 + 0.3 + 0.01 * channel);
}

// A channel's position in the vector passed to writeExr is its sampleAt index. The library keeps
// channels sorted by name, so the order in the file can differ from that index.
struct ExrChannel {
    std::string name;
    Imf::PixelType type;
};

// Writes a file of the given channels (each sampleAt of its index, rounded
// to its type) with a data window that does not start at (0, 0).
void writeExr(const std::string& path, const std::vector<ExrChannel>& channels, Imf::Compression compression,
              bool tiled) {
    // Both corners are inclusive: columns 5 to 27 and rows -3 to 13, which is 23 x 17. A reader
    // that took the display window, or assumed an origin of (0, 0), would return the wrong size or
    // shifted samples.
    const Imath::Box2i window(Imath::V2i(5, -3), Imath::V2i(5 + kWidth - 1, -3 + kHeight - 1));
    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(40, 40)), window);
    header.compression() = compression;
    // Sized once, before the frame buffer takes pointers into the planes. The planes must neither
    // move nor be freed until the file has been written.
    std::vector<std::vector<std::uint32_t>> planes(channels.size(),
                                                   std::vector<std::uint32_t>(kWidth * kHeight));
    // Slice::Make below shifts each base pointer by the window's corner, so the library's absolute
    // pixel (5, -3) lands on slot 0 of its plane.
    Imf::FrameBuffer frame;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        header.channels().insert(channels[k].name, Imf::Channel(channels[k].type));
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                const float v = sampleAt(static_cast<int>(k), r, c);
                std::uint32_t& slot = planes[k][r * kWidth + c];
                if (channels[k].type == Imf::HALF) {
                    // The rounding to 16 bits happens here, not in the library, so expectedSample
                    // can repeat it exactly.
                    const half h(v);
                    std::uint16_t bits = h.bits();
                    std::memcpy(&slot, &bits, 2);
                } else if (channels[k].type == Imf::FLOAT) {
                    std::memcpy(&slot, &v, 4);
                } else {
                    // UINT holds neither signs nor fractions, so the magnitude is scaled to keep
                    // neighbouring samples distinct: 0.3 is stored as 300 and -0.45 as 450.
                    slot = static_cast<std::uint32_t>(std::lround(std::fabs(v) * 1000));
                }
            }
        const std::size_t bytes = channels[k].type == Imf::HALF ? 2 : 4;
        // Every plane as 4-byte slots; half samples in the slot's first two bytes.
        frame.insert(channels[k].name, Imf::Slice::Make(channels[k].type, planes[k].data(), window, 4,
                                                        4 * static_cast<std::size_t>(kWidth)));
        (void)bytes;
    }
    if (tiled) {
        header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
        Imf::TiledOutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        // Tile ranges are inclusive. This window has 3 x 3 tiles, so both ranges run from 0 to 2.
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        // Takes a count of scan lines, not a last line; writing starts at the window's first line,
        // -3.
        file.writePixels(kHeight);
    }
}

// What a sample of channel k reads back as, by its type.
float expectedSample(Imf::PixelType type, int k, int r, int c) {
    // Must mirror the conversions in writeExr case by case; a change to one needs the same change
    // in the other.
    const float v = sampleAt(k, r, c);
    // Widening a half to float is exact, so the readback can be compared for equality.
    if (type == Imf::HALF) return static_cast<float>(half(v));
    if (type == Imf::FLOAT) return v;
    // The integers stay near 1080 at most, far below the point where float stops holding every
    // integer.
    return static_cast<float>(std::lround(std::fabs(v) * 1000));
}

// Reads one float of an interleaved record; k must be below the picture's channel count. With
// 16-byte pixels, column 2 and k = 1 start 36 bytes into the row. The copy avoids reading the byte
// buffer through a float pointer.
float recordSample(const Image& image, int r, int c, int k) {
    float v;
    std::memcpy(&v, image.row(r) + image.pixelBytes() * static_cast<std::size_t>(c) + 4 * k, 4);
    return v;
}

TEST(Exr, EveryChannelTypeLayoutAndCompressionReadsBack) {
    TempDir dir;
    const std::vector<Imf::Compression> compressions = {
        Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION,  Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
        Imf::PIZ_COMPRESSION, Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::DWAA_COMPRESSION};
    for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT, Imf::UINT}) {
        for (const Imf::Compression compression : compressions) {
            // The lossy ones are compared with the library's own reading below.
            const bool lossless = compression != Imf::PXR24_COMPRESSION && compression != Imf::B44_COMPRESSION &&
                                  compression != Imf::DWAA_COMPRESSION;
            // Five compressions remain, which with three sample types and two layouts makes 30
            // files, each written over the last at the same path.
            if (!lossless) continue;
            for (const bool tiled : {false, true}) {
                SCOPED_TRACE(std::to_string(type) + " " + std::to_string(compression) + (tiled ? " tiled" : ""));
                const std::string path = dir.file("rgba.exr");
                writeExr(path, {{"R", type}, {"G", type}, {"B", type}, {"A", type}}, compression, tiled);
                Image image;
                Error error;
                DecodeOptions options;
                // Four channels at 32 bits give the 128 bits per pixel asserted below.
                options.keepAlpha = true;
                ASSERT_TRUE(readImage(path, image, error, options)) << error.message;
                // Fatal assertions on the format and size, because recordSample would index
                // outside the picture if they were wrong.
                ASSERT_EQ(image.bitsPerPixel, 128);
                ASSERT_EQ(image.width, kWidth);
                ASSERT_EQ(image.height, kHeight);
                for (int r = 0; r < kHeight; ++r)
                    for (int c = 0; c < kWidth; ++c)
                        for (int k = 0; k < 4; ++k)
                            ASSERT_EQ(recordSample(image, r, c, k), expectedSample(type, k, r, c)) << r << " " << c;
            }
        }
    }
    // Lossy compressions of half channels: the samples the library's RGBA
    // interface gives.
    for (const Imf::Compression compression : compressions) {
        // All eight compressions run here, the lossless ones included, so the reference reading is
        // also checked where no loss occurs.
        SCOPED_TRACE(compression);
        const std::string path = dir.file("lossy.exr");
        writeExr(path, {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}}, compression, false);
        Imf::RgbaInputFile reference(path.c_str());
        std::vector<Imf::Rgba> pixels(kWidth * kHeight);
        const Imath::Box2i window = reference.dataWindow();
        // The library addresses pixel (x, y) as base + x + y * kWidth. With the window at (5, -3)
        // the base becomes data - 5 + 69 = data + 64, and pixel (5, -3) is 64 + 5 - 69 = element
        // 0.
        reference.setFrameBuffer(pixels.data() - window.min.x - window.min.y * kWidth, 1, kWidth);
        reference.readPixels(window.min.y, window.max.y);
        Image image;
        Error error;
        ASSERT_TRUE(readImage(path, image, error)) << error.message;
        // No alpha channel was written, so the record has three floats.
        ASSERT_EQ(image.bitsPerPixel, 96);
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                const Imf::Rgba& p = pixels[r * kWidth + c];
                // Equality holds even for lossy data, since both sides decode the same file and
                // half to float loses nothing.
                ASSERT_EQ(recordSample(image, r, c, 0), static_cast<float>(p.r));
                ASSERT_EQ(recordSample(image, r, c, 1), static_cast<float>(p.g));
                ASSERT_EQ(recordSample(image, r, c, 2), static_cast<float>(p.b));
            }
    }
}

TEST(Exr, GreyComesFromYOrR) {
    TempDir dir;
    // The sole channel is written with index 0 whatever its name, so both files hold the same
    // samples.
    for (const std::string name : {"Y", "R"}) {
        const std::string path = dir.file(name + ".exr");
        writeExr(path, {{name, Imf::FLOAT}}, Imf::ZIP_COMPRESSION, false);
        Image image;
        Error error;
        ASSERT_TRUE(readImage(path, image, error)) << error.message;
        // The single channel must appear in all three colour samples of the record.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(recordSample(image, 4, 5, k), sampleAt(0, 4, 5));
    }
    writeExr(dir.file("z.exr"), {{"Z", Imf::FLOAT}}, Imf::ZIP_COMPRESSION, false);
    Image image;
    Error error;
    EXPECT_FALSE(readImage(dir.file("z.exr"), image, error));
    // The message also lists the channels that were found, so its exact text depends on the file
    // written above.
    EXPECT_EQ(error.message, "an EXR file with neither a Y nor an R channel (it has Z) cannot be read as a heightmap");
}

TEST(Exr, DeepMultiPartAndSubSampledFilesAreRefusedByKind) {
    TempDir dir;
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(7, 7));
    {
        // The braces end the output file's lifetime, so it is complete before readImage opens it.
        Imf::Header header(window, window);
        header.channels().insert("Y", Imf::Channel(Imf::HALF));
        // Sampled at every second column and row, so the 8 x 8 window holds 4 x 4 = 16 RY samples.
        header.channels().insert("RY", Imf::Channel(Imf::HALF, 2, 2));
        Imf::OutputFile file(dir.file("sub.exr").c_str(), header);
        std::vector<half> y(64), ry(16);
        Imf::FrameBuffer frame;
        frame.insert("Y", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(y.data()), 2, 16));
        // Four 2-byte samples make an 8-byte row. The trailing 2, 2 must repeat the channel's
        // sampling, or the library rejects the frame buffer.
        frame.insert("RY", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(ry.data()), 2, 8, 2, 2));
        file.setFrameBuffer(frame);
        file.writePixels(8);
    }
    {
        std::vector<Imf::Header> headers(2, Imf::Header(window, window));
        for (int i = 0; i < 2; ++i) {
            // A multi-part file needs a distinct name and a type in each header; the library
            // refuses to create it otherwise.
            headers[i].setName("part" + std::to_string(i));
            headers[i].setType(Imf::SCANLINEIMAGE);
            headers[i].channels().insert("Y", Imf::Channel(Imf::FLOAT));
        }
        Imf::MultiPartOutputFile file(dir.file("multi.exr").c_str(), headers.data(), 2);
        std::vector<float> y(64);
        for (int i = 0; i < 2; ++i) {
            Imf::OutputPart part(file, i);
            Imf::FrameBuffer frame;
            // Strides are in bytes: 4 per sample and 8 * 4 = 32 per row. Both parts are written
            // from the same buffer.
            frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(y.data()), 4, 32));
            part.setFrameBuffer(frame);
            part.writePixels(8);
        }
    }
    // The version field of a deep file, on an otherwise plain one.
    writeExr(dir.file("plain.exr"), {{"Y", Imf::FLOAT}}, Imf::NO_COMPRESSION, false);
    std::vector<std::uint8_t> deep = readFile(dir.file("plain.exr"));
    // The version field follows the 4-byte magic number, low byte first, so byte 5 holds bits 8 to
    // 15. Setting 0x08 there sets bit 11 (0x800), which marks deep data.
    deep[5] |= 0x08;
    writeFile(dir.file("deep.exr"), deep);
    // The channel or kind in each message differs, so a file refused for another reason would fail
    // the comparison.
    for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
             {"sub.exr", "a sub-sampled EXR file (channel RY)"},
             {"multi.exr", "a multi-part EXR file"},
             {"deep.exr", "a deep EXR file"}}) {
        Image image;
        Error error;
        EXPECT_FALSE(readImage(dir.file(name), image, error));
        EXPECT_EQ(error.message, kind + " cannot be read as a heightmap");
    }
}

TEST(Exr, DataWindowIsCheckedBeforeAnythingIsAllocated) {
    TempDir dir;
    // Inclusive corners make this 30000 x 30000, or 900 million pixels claimed by a file that
    // holds almost no data.
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(29999, 29999));
    Imf::Header header(window, window);
    header.channels().insert("Y", Imf::Channel(Imf::HALF));
    {
        Imf::OutputFile file(dir.file("huge.exr").c_str(), header);  // header and offsets, no pixels
    }
    Image image;
    Error error;
    DecodeOptions options;
    // About one million pixels, far below the claimed size. Getting the size message, not one
    // about missing pixels, shows that the window is checked first.
    options.maxPixels = 1 << 20;
    EXPECT_FALSE(readImage(dir.file("huge.exr"), image, error, options));
    EXPECT_EQ(error.message, "a 30000 x 30000 picture is larger than this reader allows");
}

// --- The float arithmetic ----------------------------------------------------

// A float picture of random samples in -0.5..1.5, with alpha.
Image randomFloatPicture(int width, int height, unsigned seed, bool alpha) {
    Image picture;
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function returning
    // void.
    EXPECT_TRUE(picture.allocate(width, height, alpha ? 128 : 96));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    for (int r = 0; r < height; ++r) {
        auto* samples = reinterpret_cast<float*>(picture.row(r));
        // Colour and alpha samples share one range, so out-of-range heights occur whichever
        // channel is chosen.
        for (int i = 0; i < width * picture.channels(); ++i) samples[i] = value(random);
    }
    return picture;
}

// The normal map as the format describes it, pixel by pixel.
std::vector<std::uint8_t> referenceNormalMap(const Image& picture, HeightSource channel, bool invert,
                                             const NormalOptions& options) {
    // Deliberately keeps no state between pixels: every neighbour is looked up again through the
    // lambdas below, at the cost of speed.
    const int width = picture.width, height = picture.height, channels = picture.channels();
    // Returns the raw sample in unit scale, neither clamped nor inverted. The indices must already
    // be inside the picture.
    auto v = [&](int r, int c) -> double {
        const float* p = reinterpret_cast<const float*>(picture.row(r)) + c * channels;
        switch (channel) {
            case HeightSource::kRed: return p[0];
            case HeightSource::kGreen: return p[1];
            case HeightSource::kBlue: return p[2];
            case HeightSource::kAlpha: return p[3];
            // Evaluated in double, and the brackets fix the order of the additions. A different
            // order could change the last bit and so, now and then, an output byte.
            case HeightSource::kLuma: return (0.2126 * p[0] + 0.7152 * p[1]) + 0.0722 * p[2];
            case HeightSource::kMax: return std::max(std::max(p[0], p[1]), p[2]);
        }
        return 0;
    };
    // Valid for k from -1 to n, all a 3 x 3 neighbourhood needs. For n = 19, wrapping turns -1
    // into 18 and 19 into 0; clamping turns them into 0 and 18.
    auto at = [&](int k, int n) {
        if (options.edges == EdgeMode::kWrap) return (k + n) % n;
        return std::min(std::max(k, 0), n - 1);
    };
    auto h = [&](int r, int c) {
        const double s = v(at(r, height), at(c, width));
        // Inversion comes before scaling, so 0.25 becomes 0.75 * 255 = 191.25. Nothing is clamped:
        // a sample of 1.5 gives 382.5 and still shapes the slope.
        return 255.0 * (invert ? 1.0 - s : s);
    };
    const KernelWeights w = kernelWeights(options.kernel, 8);
    const double weight[3] = {static_cast<double>(w.side), static_cast<double>(w.middle), static_cast<double>(w.side)};
    std::vector<std::uint8_t> out;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            double nx = 0, ny = 0;
            // Left minus right, so heights rising to the right give a negative x.
            for (int i = 0; i < 3; ++i) nx += weight[i] * (h(r - 1 + i, c - 1) - h(r - 1 + i, c + 1));
            // Row below minus row above, so heights rising down the picture give a positive y,
            // until yDown flips it.
            for (int i = 0; i < 3; ++i) ny += weight[i] * (h(r + 1, c - 1 + i) - h(r - 1, c - 1 + i));
            // The division is done in double and narrowed to float only here; narrowing earlier
            // would round differently.
            UnitNormal n = unitNormalFromSlopes(static_cast<float>(nx / w.divisor), static_cast<float>(ny / w.divisor),
                                                options.bumpiness);
            if (options.yDown) n.y = -n.y;
            // Alpha carries the pixel's own height, inverted like the slopes but without a
            // neighbourhood or the factor of 255.
            const double s = invert ? 1.0 - v(r, c) : v(r, c);
            const double top = options.depth == 16 ? 65535 : 255;
            // Clamped first, then rounded half up: 0.5 gives 127.5 + 0.5 = 128 at 8 bits and 32768
            // at 16. Unlike the slopes, alpha cannot leave its range.
            const auto alpha = static_cast<unsigned>(std::floor(std::min(std::max(s, 0.0), 1.0) * top + 0.5));
            // The record's order is z, y, x, with alpha last when present.
            const float components[3] = {n.z, n.y, n.x};
            for (int k = 0; k < (options.alphaHeight ? 4 : 3); ++k) {
                const unsigned sample = k == 3 ? alpha
                                        : options.depth == 16 ? encodeComponent16(components[k])
                                                              : encodeComponent(components[k]);
                out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
                if (options.depth == 16) {
                    // The machine's byte order, as the record keeps it.
                    const auto s16 = static_cast<std::uint16_t>(sample);
                    std::uint8_t bytes[2];
                    std::memcpy(bytes, &s16, 2);
                    // Replaces the low byte pushed above, then appends the second, so a 16-bit
                    // sample takes exactly two bytes.
                    out.back() = bytes[0];
                    out.push_back(bytes[1]);
                }
            }
        }
    return out;
}

TEST(FloatHeights, EveryOptionIsThePlainReference) {
    const Image picture = randomFloatPicture(19, 13, 5, true);
    for (const SlopeKernel kernel : {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr})
        for (const EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp})
            for (const HeightSource channel : {HeightSource::kRed, HeightSource::kGreen, HeightSource::kAlpha,
                                                HeightSource::kLuma, HeightSource::kMax})
                for (const int variant : {0, 1, 2}) {
                    // Variant 0 is 8-bit with alpha; 1 is 16-bit, inverted and y-down with alpha;
                    // 2 is 16-bit with a small bumpiness and no alpha.
                    NormalOptions options;
                    options.kernel = kernel;
                    options.edges = edges;
                    options.bumpiness = variant == 2 ? 0.37 : 2.0;
                    options.yDown = variant == 1;
                    options.depth = variant == 0 ? 8 : 16;
                    options.alphaHeight = variant != 2;
                    const bool invert = variant == 1;
                    SCOPED_TRACE(std::to_string(static_cast<int>(kernel)) + " " + std::to_string(static_cast<int>(edges)) +
                                 " " + std::to_string(static_cast<int>(channel)) + " " + std::to_string(variant));
                    const std::vector<std::uint8_t> expected = referenceNormalMap(picture, channel, invert, options);
                    // The result must not depend on how the rows are shared out among threads.
                    for (const unsigned threads : {1u, 4u}) {
                        Image normalMap;
                        Error error;
                        ASSERT_TRUE(generateFloatNormalMap(picture, channel, invert, options, normalMap, error, threads))
                            << error.message;
                        // Exact equality with no tolerance, so even a reordering of the arithmetic
                        // in the tested code can fail here.
                        ASSERT_EQ(pixelBytes(normalMap), expected);
                    }
                }
}

TEST(FloatHeights, AMapInZeroToOneNearlyGivesTheEightBitMap) {
    // k / 255 as float, times 255 in double, is not always k: a few pixels
    // differ, by one step.
    constexpr int kSide = 256;
    Image bytes, floats;
    ASSERT_TRUE(bytes.allocate(kSide, kSide, 24));
    ASSERT_TRUE(floats.allocate(kSide, kSide, 96));
    std::mt19937 random(3);
    for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
            // One grey value goes into all three channels of both pictures: 51 is stored as the
            // byte 51 and as the float 0.2.
            const auto k = static_cast<std::uint8_t>(random() % 256);
            for (int s = 0; s < 3; ++s) {
                bytes.row(r)[3 * c + s] = k;
                reinterpret_cast<float*>(floats.row(r))[3 * c + s] = static_cast<float>(k) / 255.0f;
            }
        }
    Plan settings;
    settings.normal.kernel = SlopeKernel::kSobel;
    // Both pictures through the conversion's one path into a normal map.
    auto normalMapOf = [&](Image picture, Image& normalMap) {
        const std::unique_ptr<HeightRows> rows = rowsOfPicture(std::move(picture));
        PictureSink sink(settings.threads);
        Error error;
        Blame blame;
        ASSERT_TRUE(convertRows(*rows, sink, settings, error, blame)) << error.message;
        normalMap = std::move(sink.normalMap());
    };
    Image fromBytes, fromFloats;
    normalMapOf(std::move(bytes), fromBytes);
    normalMapOf(std::move(floats), fromFloats);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < fromBytes.byteCount(); ++i) {
        // Bytes are promoted to int before subtracting, so 3 - 4 is -1 and not 255.
        const int d = fromBytes.pixels[i] - fromFloats.pixels[i];
        EXPECT_LE(std::abs(d), 1);
        differing += d != 0;
    }
    // Strictly under one percent of the bytes may differ; a 24-bit map of this size has 196608
    // bytes, so at most 1965.
    EXPECT_LT(differing, fromBytes.byteCount() / 100);
}

TEST(FloatHeights, NonFiniteHeightsAreRefusedWherever) {
    Image picture = randomFloatPicture(6, 5, 9, true);
    // Takes row before column, while the messages below name the column first. The factor 4 relies
    // on the picture having alpha.
    auto set = [&](int r, int c, int k, float v) { reinterpret_cast<float*>(picture.row(r))[c * 4 + k] = v; };
    // Channels that give no height are not looked at.
    set(0, 0, 3, std::numeric_limits<float>::quiet_NaN());
    set(1, 0, 2, std::numeric_limits<float>::infinity());
    set(3, 4, 0, -std::numeric_limits<float>::infinity());
    set(4, 1, 1, std::numeric_limits<float>::quiet_NaN());
    struct Case {
        HeightSource channel;
        std::string message;
    };
    // Each source sees only its own bad samples. Luma sees three, and must report the first in row
    // order: the blue one at row 1, ahead of red at row 3 and green at row 4.
    for (const Case& c : {Case{HeightSource::kRed, "the height sample at column 4, row 3 is infinite"},
                          Case{HeightSource::kGreen, "the height sample at column 1, row 4 is not a number"},
                          Case{HeightSource::kAlpha, "the height sample at column 0, row 0 is not a number"},
                          Case{HeightSource::kLuma, "the height sample at column 0, row 1 is infinite"}}) {
        Image normalMap;
        Error error;
        EXPECT_FALSE(generateFloatNormalMap(picture, c.channel, false, NormalOptions{}, normalMap, error));
        EXPECT_EQ(error.message, c.message);
        // A refusal must leave no partly filled map behind.
        EXPECT_TRUE(normalMap.empty());
    }
    set(3, 4, 0, 0.5f);
    set(4, 1, 1, 0.5f);
    set(1, 0, 2, 0.5f);
    Image normalMap;
    Error error;
    // The alpha NaN at row 0, column 0 is still there; this succeeds because the maximum is taken
    // over the three colour channels.
    EXPECT_TRUE(generateFloatNormalMap(picture, HeightSource::kMax, false, NormalOptions{}, normalMap, error))
        << error.message;
}

TEST(FloatHeights, PngAndBmpOutputsOfAFloatFileAgree) {
    TempDir dir;
    writeExr(dir.file("h.exr"), {{"Y", Imf::HALF}}, Imf::PIZ_COMPRESSION, true);
    // The two runs differ only in the output name, so any difference in the pixels comes from
    // writing or reading the format.
    const RunResult png = runBumpnormBinary({"--kernel", "sobel", dir.file("h.exr"), "1.5", dir.file("n.png")});
    ASSERT_EQ(png.status, 0) << png.err;
    const RunResult bmp = runBumpnormBinary({"--kernel", "sobel", dir.file("h.exr"), "1.5", dir.file("n.bmp")});
    ASSERT_EQ(bmp.status, 0) << bmp.err;
    Image fromPng, fromBmp;
    Error error;
    ASSERT_TRUE(readImage(dir.file("n.png"), fromPng, error)) << error.message;
    ASSERT_TRUE(readImage(dir.file("n.bmp"), fromBmp, error)) << error.message;
    // Both read back as x, y, z.
    EXPECT_EQ(pixelBytes(fromPng), pixelBytes(fromBmp));
}

}  // namespace
}  // namespace bumpnorm::testing

namespace bumpnorm::testing {
namespace {

TEST(FloatHeights, TheLibraryGivesTheToolsBytes) {
    TempDir dir;
    // Half and float channels are mixed on purpose; the picture must still come out with one
    // sample size, 32 bits.
    writeExr(dir.file("h.exr"), {{"R", Imf::FLOAT}, {"G", Imf::HALF}, {"B", Imf::FLOAT}, {"A", Imf::HALF}},
             Imf::ZIP_COMPRESSION, false);
    Picture picture;
    // The second read runs only if the first fails, to fetch its message.
    ASSERT_TRUE(readHeightmap(dir.file("h.exr"), picture)) << readHeightmap(dir.file("h.exr"), picture).message;
    EXPECT_EQ(picture.bitsPerSample(), 32);
    EXPECT_EQ(picture.channels(), 4);
    for (const HeightSource height : {HeightSource::kRed, HeightSource::kLuma, HeightSource::kAlpha}) {
        Options options;
        options.height = height;
        // Only the luma round inverts, so both settings of the flag are covered.
        options.invert = height == HeightSource::kLuma;
        options.depth = 16;
        options.alphaHeight = true;
        Picture normalMap;
        const Status made = makeNormalMap(picture, options, normalMap);
        ASSERT_TRUE(made) << made.message;
        std::vector<std::uint8_t> bytes;
        options.format = OutputFormat::kPng;
        ASSERT_TRUE(encodeNormalMap(normalMap, options, bytes));
        ASSERT_TRUE(convertFile(dir.file("h.exr"), dir.file("n.png"), options));
        // Compares whole PNG files, not just pixels, so the in-memory route and convertFile must
        // also encode identically.
        EXPECT_EQ(bytes, readFile(dir.file("n.png")));
    }
}

TEST(Raw, TheLibraryReadsRawByNameOrShape) {
    TempDir dir;
    // 8 x 4 samples of two bytes, 64 bytes in all. Only sample 1 is non-zero, with bytes 34 12.
    std::vector<std::uint8_t> bytes(2 * 8 * 4, 0);
    bytes[2] = 0x34;
    bytes[3] = 0x12;
    writeFile(dir.file("t.r16"), bytes);
    writeFile(dir.file("t.bin"), bytes);
    Picture picture;
    // Neither the name nor the options give a shape here, so the bytes cannot be interpreted.
    ASSERT_TRUE(readHeightmap(dir.file("t.bin"), Options{}, picture).kind == ErrorKind::kFormat);
    Options options;
    options.rawWidth = 8;
    options.rawHeight = 4;
    ASSERT_TRUE(readHeightmap(dir.file("t.bin"), options, picture));
    EXPECT_EQ(picture.width(), 8);
    EXPECT_EQ(picture.bitsPerSample(), 16);
    std::uint16_t v;
    // The single channel is spread to three 16-bit samples, so pixel 1 starts at byte 6. Read low
    // byte first, 34 12 is 0x1234.
    std::memcpy(&v, picture.data() + 6, 2);
    EXPECT_EQ(v, 0x1234);
    options.rawBigEndian = true;
    ASSERT_TRUE(readHeightmap(dir.file("t.bin"), options, picture));
    std::memcpy(&v, picture.data() + 6, 2);
    // The same two bytes read high byte first.
    EXPECT_EQ(v, 0x3412);
    // By name: square, and 32 samples make no square.
    const Status square = readHeightmap(dir.file("t.r16"), picture);
    EXPECT_EQ(square.kind, ErrorKind::kFormat);
    // 64 bytes are 32 samples, which falls between 5 x 5 = 25 and 6 x 6 = 36.
    EXPECT_NE(square.message.find("a RAW file of 64 bytes is no square"), std::string::npos) << square.message;
}

}  // namespace
}  // namespace bumpnorm::testing
