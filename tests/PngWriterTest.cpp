#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "formats/ImageFile.h"
#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"
#include "formats/png/PngWriter.h"

namespace bumpnorm::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A normal-map record of random samples (z, y, x[, a]; 16-bit native-endian).
Image randomRecord(int width, int height, int bitsPerPixel, unsigned seed = 1) {
    Image image;
    EXPECT_TRUE(image.allocate(width, height, bitsPerPixel));
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image.byteCount(); ++i) image.pixels[i] = static_cast<std::uint8_t>(random());
    return image;
}

// A record that deflates well: smooth ramps with a little noise, like a
// normal map's.
Image smoothRecord(int width, int height, int bitsPerPixel) {
    Image image;
    EXPECT_TRUE(image.allocate(width, height, bitsPerPixel));
    std::mt19937 random(3);
    const std::size_t bytes = image.pixelBytes();
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            for (std::size_t b = 0; b < bytes; ++b)
                image.row(r)[c * bytes + b] = static_cast<std::uint8_t>((r + 2 * c) / 8 + b * 40 + random() % 3);
    return image;
}

// The samples a PNG decoder should give for a record, in file order: x, y,
// z[, a], 16-bit samples big-endian.
Bytes expectedSamples(const Image& image) {
    Bytes out;
    const int channels = image.channels();
    const std::size_t sampleBytes = image.bitsPerSample() / 8;
    const int order[4] = {2, 1, 0, 3};
    for (int r = 0; r < image.height; ++r)
        for (int c = 0; c < image.width; ++c) {
            const std::uint8_t* pixel = image.row(r) + c * image.pixelBytes();
            for (int k = 0; k < channels; ++k) {
                const std::uint8_t* sample = pixel + order[k] * sampleBytes;
                if (sampleBytes == 1) {
                    out.push_back(sample[0]);
                } else {
                    std::uint16_t v;
                    std::memcpy(&v, sample, 2);
                    out.push_back(static_cast<std::uint8_t>(v >> 8));
                    out.push_back(static_cast<std::uint8_t>(v));
                }
            }
        }
    return out;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Chunk {
    std::string type;
    Bytes data;
};

// Splits a PNG file into chunks, checking the signature, every CRC and that
// IEND ends the file.
::testing::AssertionResult walkChunks(const Bytes& file, std::vector<Chunk>& chunks) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0)
        return ::testing::AssertionFailure() << "no PNG signature";
    std::size_t at = 8;
    while (at < file.size()) {
        if (file.size() - at < 12) return ::testing::AssertionFailure() << "chunk cut at " << at;
        const std::uint32_t length = be32(&file[at]);
        if (file.size() - at - 12 < length) return ::testing::AssertionFailure() << "chunk data cut at " << at;
        Chunk chunk{std::string(file.begin() + at + 4, file.begin() + at + 8),
                    Bytes(file.begin() + at + 8, file.begin() + at + 8 + length)};
        const uLong crc = crc32(0, &file[at + 4], length + 4);
        if (crc != be32(&file[at + 8 + length]))
            return ::testing::AssertionFailure() << "bad CRC on " << chunk.type << " at " << at;
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    if (chunks.empty() || chunks.back().type != "IEND") return ::testing::AssertionFailure() << "no IEND at the end";
    return ::testing::AssertionSuccess();
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Decodes the file with zlib's inflate and the PNG standard's unfiltering,
// written here from the standard, apart from the writer's code.
::testing::AssertionResult decodeWithZlib(const Bytes& file, int& width, int& height, int& depth, int& colourType,
                                          Bytes& samples) {
    std::vector<Chunk> chunks;
    if (auto walked = walkChunks(file, chunks); !walked) return walked;
    if (chunks.front().type != "IHDR" || chunks.front().data.size() != 13)
        return ::testing::AssertionFailure() << "IHDR is not first";
    const Bytes& ihdr = chunks.front().data;
    width = static_cast<int>(be32(&ihdr[0]));
    height = static_cast<int>(be32(&ihdr[4]));
    depth = ihdr[8];
    colourType = ihdr[9];
    if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) return ::testing::AssertionFailure() << "odd IHDR methods";
    Bytes stream;
    bool idatSeen = false, idatEnded = false;
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
        if (chunks[i].type != "IDAT") {
            idatEnded = idatSeen;
            continue;
        }
        if (idatEnded) return ::testing::AssertionFailure() << "IDAT chunks not contiguous";
        idatSeen = true;
        stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    const int channels = colourType == 6 ? 4 : 3;
    const std::size_t bpp = static_cast<std::size_t>(channels * depth / 8);
    const std::size_t rowBytes = bpp * static_cast<std::size_t>(width);
    Bytes raw((rowBytes + 1) * static_cast<std::size_t>(height) + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    const int result = inflate(&z, Z_FINISH);
    const std::size_t produced = raw.size() - z.avail_out;
    const uInt left = z.avail_in;
    inflateEnd(&z);
    if (result != Z_STREAM_END) return ::testing::AssertionFailure() << "inflate gave " << result;
    if (left != 0) return ::testing::AssertionFailure() << left << " bytes after the zlib stream";
    if (produced != raw.size() - 1) return ::testing::AssertionFailure() << "inflated " << produced << " bytes";
    samples.assign(rowBytes * static_cast<std::size_t>(height), 0);
    const Bytes zeros(rowBytes, 0);
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* in = &raw[r * (rowBytes + 1)];
        std::uint8_t* out = &samples[r * rowBytes];
        const std::uint8_t* up = r == 0 ? zeros.data() : out - rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= bpp ? out[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
            int predictor = 0;
            switch (in[0]) {
                case 0:
                    predictor = 0;
                    break;
                case 1:
                    predictor = a;
                    break;
                case 2:
                    predictor = b;
                    break;
                case 3:
                    predictor = (a + b) / 2;
                    break;
                case 4:
                    predictor = paeth(a, b, c);
                    break;
                default:
                    return ::testing::AssertionFailure() << "filter type " << int{in[0]} << " on row " << r;
            }
            out[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
        }
    }
    return ::testing::AssertionSuccess();
}

// Decodes the file with libspng, samples as stored (16-bit big-endian).
::testing::AssertionResult decodeWithSpng(const Bytes& file, spng_ihdr& ihdr, Bytes& samples) {
    spng_ctx* ctx = spng_ctx_new(0);
    struct Free {
        spng_ctx* ctx;
        ~Free() { spng_ctx_free(ctx); }
    } owner{ctx};
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_png_buffer(ctx, file.data(), file.size());
    if (int e = spng_get_ihdr(ctx, &ihdr)) return ::testing::AssertionFailure() << spng_strerror(e);
    std::size_t size = 0;
    if (int e = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size))
        return ::testing::AssertionFailure() << spng_strerror(e);
    samples.resize(size);
    if (int e = spng_decode_image(ctx, samples.data(), size, SPNG_FMT_RAW, 0))
        return ::testing::AssertionFailure() << spng_strerror(e);
    return ::testing::AssertionSuccess();
}

// Both decoders give the record's samples, with the IHDR that fits it.
void expectDecodesTo(const Bytes& file, const Image& image, const std::string& what) {
    SCOPED_TRACE(what);
    const Bytes expected = expectedSamples(image);
    const int colourType = image.hasAlpha() ? 6 : 2;
    int width = 0, height = 0, depth = 0, type = 0;
    Bytes samples;
    ASSERT_TRUE(decodeWithZlib(file, width, height, depth, type, samples));
    EXPECT_EQ(width, image.width);
    EXPECT_EQ(height, image.height);
    EXPECT_EQ(depth, image.bitsPerSample());
    EXPECT_EQ(type, colourType);
    EXPECT_TRUE(samples == expected) << "zlib decode differs";
    spng_ihdr ihdr{};
    ASSERT_TRUE(decodeWithSpng(file, ihdr, samples));
    EXPECT_EQ(ihdr.bit_depth, image.bitsPerSample());
    EXPECT_EQ(ihdr.color_type, colourType);
    EXPECT_TRUE(samples == expected) << "libspng decode differs";
}

constexpr PngFilter kAllFilters[] = {PngFilter::kNone, PngFilter::kSub, PngFilter::kUp, PngFilter::kPaeth,
                                     PngFilter::kMinimumSum};
// libdeflate deflates each picture as one band, whatever bandRows asks.
constexpr PngDeflater kDeflaters[] = {PngDeflater::kZlib, PngDeflater::kIsal, PngDeflater::kLibdeflate};

std::string describe(const Image& image, const PngWriteOptions& options) {
    return std::to_string(image.width) + "x" + std::to_string(image.height) + " bpp " +
           std::to_string(image.bitsPerPixel) + " filter " + std::to_string(static_cast<int>(options.filter)) +
           " deflater " + std::to_string(static_cast<int>(options.deflater)) + " band rows " +
           std::to_string(options.bandRows);
}

TEST(PngWriter, EveryLayoutAndFilterDecodesToTheRecordsSamples) {
    struct Size {
        int width, height;
    };
    for (int bpp : {24, 32, 48, 64})
        for (const Size size : {Size{1, 1}, Size{37, 1}, Size{1, 9}, Size{13, 29}})
            for (PngFilter filter : kAllFilters)
                for (PngDeflater deflater : kDeflaters) {
                    const Image image = randomRecord(size.width, size.height, bpp);
                    PngWriteOptions options;
                    options.filter = filter;
                    options.deflater = deflater;
                    options.bandRows = 4;  // bands within even these small pictures
                    expectDecodesTo(encodePng(image, options), image, describe(image, options));
                }
}

TEST(PngWriter, PixelsEqualTheBmpWritersPixels) {
    const Image image = smoothRecord(45, 17, 24);
    Image fromBmp;
    Error error;
    const Bytes bmp = encodeBmp(image);
    ASSERT_TRUE(decodeBmp(bmp.data(), bmp.size(), fromBmp, error)) << error.message;
    spng_ihdr ihdr{};
    Bytes fromPng;
    ASSERT_TRUE(decodeWithSpng(encodePng(image), ihdr, fromPng));
    ASSERT_EQ(fromPng.size(), fromBmp.byteCount());
    EXPECT_TRUE(std::equal(fromPng.begin(), fromPng.end(), fromBmp.pixels.get()));
}

TEST(PngWriter, BandsJoinWhereTheirCountDoesNotDivideTheHeight) {
    // 23 rows in bands of 1, 5 (last one 3 rows), 22 (last one 1 row) and
    // one band taller than the picture; filters that look at the row above
    // cross every join.
    for (std::int32_t bandRows : {1, 5, 22, 40})
        for (PngFilter filter : {PngFilter::kUp, PngFilter::kPaeth, PngFilter::kMinimumSum})
            for (PngDeflater deflater : kDeflaters)
                for (int bpp : {24, 64}) {
                    const Image image = smoothRecord(31, 23, bpp);
                    PngWriteOptions options;
                    options.filter = filter;
                    options.deflater = deflater;
                    options.bandRows = bandRows;
                    options.threads = 3;
                    expectDecodesTo(encodePng(image, options), image, describe(image, options));
                }
}

TEST(PngWriter, TheBytesDoNotDependOnTheThreadCount) {
    for (PngDeflater deflater : kDeflaters)
        for (std::int32_t bandRows : {0, 3}) {
            const Image image = smoothRecord(301, 250, 24);
            PngWriteOptions options;
            options.deflater = deflater;
            options.bandRows = bandRows;
            options.threads = 1;
            const Bytes single = encodePng(image, options);
            ASSERT_FALSE(single.empty());
            for (unsigned threads : {2u, 7u, 16u}) {
                options.threads = threads;
                EXPECT_TRUE(encodePng(image, options) == single) << describe(image, options) << " threads " << threads;
            }
        }
}

TEST(PngWriter, DefaultSettingsDecodeForSmallAndLargePictures) {
    // Below and above the size where the writer changes deflate library, with
    // the automatic thread count.
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{700, 600}}) {
        const Image image = smoothRecord(width, height, 24);
        expectDecodesTo(encodePng(image), image, describe(image, {}));
    }
}

TEST(PngWriter, BandsMayBeEncodedInAnyOrder) {
    const Image image = smoothRecord(40, 50, 32);
    PngWriteOptions options;
    options.filter = PngFilter::kPaeth;
    options.bandRows = 7;
    PngBandEncoder encoder(image.width, image.height, image.bitsPerPixel, options);
    ASSERT_EQ(encoder.bandCount(), 8u);
    EXPECT_EQ(encoder.rowsIn(7), 1);
    PngBandWorkspace workspace;
    Error error;
    for (std::size_t band = encoder.bandCount(); band-- > 0;) {
        const std::int32_t first = encoder.firstRowOf(band);
        ASSERT_TRUE(encoder.encodeBand(band, first > 0 ? image.row(first - 1) : nullptr, image.row(first),
                                       image.rowBytes(), workspace, error))
            << error.message;
    }
    Bytes file;
    class Collect final : public ByteSink {
    public:
        explicit Collect(Bytes& bytes) : bytes_(bytes) {}
        bool write(const ConstBytes* parts, std::size_t count, Error&) override {
            for (std::size_t i = 0; i < count; ++i)
                bytes_.insert(bytes_.end(), parts[i].data, parts[i].data + parts[i].size);
            return true;
        }

    private:
        Bytes& bytes_;
    } sink(file);
    ASSERT_TRUE(encoder.finish(sink, error)) << error.message;
    EXPECT_TRUE(file == encodePng(image, options));
}

TEST(PngWriter, FinishRefusesWhileABandIsMissing) {
    const Image image = smoothRecord(8, 8, 24);
    PngWriteOptions options;
    options.bandRows = 4;
    PngBandEncoder encoder(image.width, image.height, image.bitsPerPixel, options);
    PngBandWorkspace workspace;
    Error error;
    ASSERT_TRUE(encoder.encodeBand(1, image.row(3), image.row(4), image.rowBytes(), workspace, error));
    Bytes file;
    class Count final : public ByteSink {
    public:
        bool write(const ConstBytes*, std::size_t, Error&) override { return true; }
    } sink;
    EXPECT_FALSE(encoder.finish(sink, error));
    EXPECT_FALSE(error.message.empty());
}

TEST(PngWriter, ASinkFailureAtAnyWriteEndsTheWriteWithItsError) {
    class FailingSink final : public ByteSink {
    public:
        explicit FailingSink(int failAt) : left_(failAt) {}
        bool write(const ConstBytes*, std::size_t, Error& error) override {
            if (left_-- > 0) return true;
            error = Error::file("no space left on device");
            return false;
        }

    private:
        int left_;
    };
    const Image image = smoothRecord(30, 20, 24);
    PngWriteOptions options;
    options.bandRows = 4;  // signature, IHDR, five IDAT, IEND: eight writes
    for (int failAt = 0; failAt < 8; ++failAt) {
        FailingSink sink(failAt);
        Error error;
        EXPECT_FALSE(writePng(image, sink, options, error)) << failAt;
        EXPECT_EQ(error.message, "no space left on device") << failAt;
    }
    FailingSink enough(8);
    Error error;
    EXPECT_TRUE(writePng(image, enough, options, error)) << error.message;
}

TEST(PngWriter, AnEmptyRecordIsRefusedBeforeAnyByteIsWritten) {
    class CountingSink final : public ByteSink {
    public:
        bool write(const ConstBytes*, std::size_t count, Error&) override {
            writes += count;
            return true;
        }
        std::size_t writes = 0;
    } sink;
    Error error;
    EXPECT_FALSE(writePng(Image{}, sink, {}, error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(sink.writes, 0u);
}

TEST(PngWriter, WriteImageWritesPngByChoiceAndReportsAFailedOpen) {
    TempDir dir;
    const Image image = smoothRecord(20, 10, 24);
    WriteOptions options;
    options.format = OutputFormat::kPng;
    Error error;
    ASSERT_TRUE(writeImage(image, dir.file("out.png"), options, error)) << error.message;
    expectDecodesTo(readFile(dir.file("out.png")), image, "written file");

    EXPECT_FALSE(writeImage(image, dir.file("missing/out.png"), options, error));
    EXPECT_EQ(error.kind(), ErrorKind::kFile);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(PngWriter, TheToolPicksTheOutputFormatByName) {
    TempDir dir;
    const std::string heightmap = dir.file("height.bmp");
    Image heights = smoothRecord(9, 7, 24);
    writeFile(heightmap, encodeBmp(heights));
    for (const std::string name : {"out.png", "OUT.PNG", "out.Png"}) {
        const RunResult run = runProgram({BUMPNORM_BINARY, heightmap, "2", dir.file(name)});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes file = readFile(dir.file(name));
        ASSERT_GE(file.size(), 8u);
        EXPECT_EQ(file[1], 'P') << name;
        // The same pixels as the BMP the tool writes for the same heights.
        ASSERT_EQ(runProgram({BUMPNORM_BINARY, heightmap, "2", dir.file("out.bmp")}).status, 0);
        const Bytes bmp = readFile(dir.file("out.bmp"));
        Image fromBmp;
        Error error;
        ASSERT_TRUE(decodeBmp(bmp.data(), bmp.size(), fromBmp, error)) << error.message;
        spng_ihdr ihdr{};
        Bytes fromPng;
        ASSERT_TRUE(decodeWithSpng(file, ihdr, fromPng));
        ASSERT_EQ(fromPng.size(), fromBmp.byteCount());
        EXPECT_TRUE(std::equal(fromPng.begin(), fromPng.end(), fromBmp.pixels.get())) << name;
    }
    for (const std::string name : {"out.bmp", "out.png.bmp", "png"}) {
        ASSERT_EQ(runProgram({BUMPNORM_BINARY, heightmap, "2", dir.file(name)}).status, 0);
        const Bytes file = readFile(dir.file(name));
        ASSERT_GE(file.size(), 2u);
        EXPECT_EQ(file[0], 'B') << name;
    }
}

}  // namespace
}  // namespace bumpnorm::testing
