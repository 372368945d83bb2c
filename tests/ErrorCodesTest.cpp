// The code of each failure, as a caller of the public library meets it:
// every case makes a small file (or a place to write one), reads or
// converts it through bumpnorm.h alone and checks Status::code, so that a
// caller can tell a missing file from a damaged one, a kind that is not read
// from a picture too large, without reading the message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "KnownPictures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"

#if defined(BUMPNORM_LIBRARY_FORMATS)
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <jpeglib.h>

#include "TiffFixtures.h"
#endif

namespace bumpnorm::testing {
namespace {

// What a case hands to the library, or why it cannot be set up here.
struct Attempt {
    std::string heightmap;
    std::string output;  // empty: out.bmp in the case's folder
    Options options;
    std::string skip;
};

struct Case {
    const char* name;
    ErrorCode code;
    // readHeightmap fails with the code too, not only convertFile.
    bool whenRead;
    Attempt (*make)(const TempDir& dir);
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string written(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    writeFile(dir.file(name), bytes);
    return dir.file(name);
}

Bytes greyPng() {
    return pngFileOf(knownPicture(16, 16, 1, 8, 255, 7));
}

Bytes rgbBmp() {
    return bmpFileOf(knownPicture(5, 4, 3, 8, 9, 3));
}

// The PNG with its first IDAT chunk's data changed (cut short at its middle
// when `truncate`, else one byte flipped there, which its CRC then tells).
Bytes damagedPng(bool truncate) {
    Bytes png = greyPng();
    for (const ChunkPlace& chunk : chunkPlaces(png)) {
        if (chunk.type != "IDAT") continue;
        const std::size_t middle = chunk.offset + 8 + chunk.length / 2;
        if (truncate)
            png.resize(middle);
        else
            png[middle] ^= 0x55;
        break;
    }
    return png;
}

// A RAW file of 32 16-bit samples: no square.
Bytes raw32Samples() {
    return Bytes(64, 0x21);
}

// Why a case that needs a permission refused cannot run here: root is
// refused nothing.
std::string whyPermissionsCannotBeTested() {
    if (kWindows) return "POSIX permissions only";
#ifndef _WIN32
    if (::geteuid() == 0) return "running as root, which reads and writes it anyway";
#endif
    return {};
}

#if defined(BUMPNORM_LIBRARY_FORMATS)
// A 16 x 16 JPEG file of `components` samples a pixel in colour space
// `space`, written with libjpeg.
Bytes jpegFile(int components, J_COLOR_SPACE space) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &memory, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(16 * components));
    for (int r = 0; r < 16; ++r) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>((r * 131 + i * 71) ^ (i * r * 5));
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(memory, memory + size);
    jpeg_destroy_compress(&c);
    std::free(memory);
    return bytes;
}

// A grey JPEG file cut short: inside its headers, or halfway through the
// entropy-coded data after its start-of-scan marker.
Bytes cutJpeg(bool inHeaders) {
    Bytes jpeg = jpegFile(1, JCS_GRAYSCALE);
    std::size_t scan = 2;
    while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
    jpeg.resize(inHeaders ? scan / 2 : scan + (jpeg.size() - scan) / 2);
    return jpeg;
}

// Three float samples a row, the middle one not a number.
std::vector<float> floatsWithNaN() {
    return {0.25f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
}

std::vector<std::uint8_t> bytesOf(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// A grey EXR file of two rows of floatsWithNaN.
std::string nanExr(const TempDir& dir) {
    std::vector<float> samples = floatsWithNaN();
    const std::vector<float> row = samples;
    samples.insert(samples.end(), row.begin(), row.end());
    Imf::Header header(3, 2);
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    Imf::FrameBuffer frame;
    frame.insert("Y",
                 Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(samples.data()), sizeof(float), 3 * sizeof(float)));
    Imf::OutputFile file(dir.file("nan.exr").c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(2);
    return dir.file("nan.exr");
}
#endif

// The EXR magic number and a version field with flags the reader refuses
// before it loads its library: all the file it needs to see.
Bytes exrVersionField(std::uint8_t flags) {
    return {0x76, 0x2F, 0x31, 0x01, 2, flags, 0, 0};
}

const Case kCases[] = {
    // Files that cannot be opened.
    {"MissingFile", ErrorCode::kFileNotFound, true,
     [](const TempDir& dir) {
         return Attempt{dir.file("no such.png"), "", {}, ""};
     }},
    {"Folder", ErrorCode::kNotARegularFile, true,
     [](const TempDir& dir) {
         fs::create_directory(dir.file("folder.png"));
         return Attempt{dir.file("folder.png"), "", {}, ""};
     }},
    {"UnreadableFile", ErrorCode::kPermissionDenied, true,
     [](const TempDir& dir) {
         const std::string path = written(dir, "locked.png", greyPng());
         fs::permissions(path, fs::perms::none);
         return Attempt{path, "", {}, whyPermissionsCannotBeTested()};
     }},
    // Outputs that cannot be written.
    {"OutputIntoMissingFolder", ErrorCode::kFileNotFound, false,
     [](const TempDir& dir) {
         return Attempt{written(dir, "h.png", greyPng()), dir.file("missing/n.bmp"), {}, ""};
     }},
    {"OutputOverAFolder", ErrorCode::kNotARegularFile, false,
     [](const TempDir& dir) {
         fs::create_directory(dir.file("n.bmp"));
         return Attempt{written(dir, "h.png", greyPng()), dir.file("n.bmp"), {}, ""};
     }},
    {"OutputIntoReadOnlyFolder", ErrorCode::kPermissionDenied, false,
     [](const TempDir& dir) {
         fs::create_directory(dir.file("locked"));
         fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
         return Attempt{written(dir, "h.png", greyPng()), dir.file("locked/n.bmp"), {}, whyPermissionsCannotBeTested()};
     }},
    {"OutputOnAFullDisk", ErrorCode::kDiskFull, false,
     [](const TempDir& dir) {
         const bool full = !kWindows && fs::exists("/dev/full");
         return Attempt{written(dir, "h.png", greyPng()), "/dev/full", {}, full ? "" : "no /dev/full here"};
     }},
    // Bytes that no reader knows.
    {"EmptyFile", ErrorCode::kNotAPicture, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "empty.png", {}), "", {}, ""};
     }},
    {"GifFile", ErrorCode::kNotAPicture, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "h.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0}), "", {}, ""};
     }},
    {"WebPFile", ErrorCode::kNotAPicture, true,
     [](const TempDir& dir) {
         const Bytes webp = {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 0, 0, 0, 0};
         return Attempt{written(dir, "h.webp", webp), "", {}, ""};
     }},
    // Known formats: cut short, damaged, of kinds not read, too large.
    {"TruncatedPng", ErrorCode::kTruncated, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "cut.png", damagedPng(true)), "", {}, ""};
     }},
    {"TruncatedBmp", ErrorCode::kTruncated, true,
     [](const TempDir& dir) {
         Bytes bmp = rgbBmp();
         bmp.resize(bmp.size() - 8);
         return Attempt{written(dir, "cut.bmp", bmp), "", {}, ""};
     }},
    {"PngWithABadCrc", ErrorCode::kDamaged, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "crc.png", damagedPng(false)), "", {}, ""};
     }},
    {"BmpOfEmbeddedJpeg", ErrorCode::kUnsupportedKind, true,
     [](const TempDir& dir) {
         BmpFixture f;
         f.width = 2;
         f.height = 2;
         f.bitCount = 0;
         f.compression = 4;  // BI_JPEG
         f.pixelData = {0xFF, 0xD8, 0xFF, 0xD9};
         return Attempt{written(dir, "jpeg.bmp", f.build()), "", {}, ""};
     }},
    {"MultiPartExr", ErrorCode::kUnsupportedKind, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "parts.exr", exrVersionField(0x10)), "", {}, ""};
     }},
    {"DeepExr", ErrorCode::kUnsupportedKind, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "deep.exr", exrVersionField(0x08)), "", {}, ""};
     }},
    // A PNG that claims more than a BMP file holds: refused from its header,
    // before anything of that size exists.
    {"TooLargeForTheBmpOutput", ErrorCode::kTooLarge, false,
     [](const TempDir& dir) {
         PngFixture f;
         f.width = 60000;
         f.height = 60000;
         f.rows = {Bytes(16, 0)};
         return Attempt{written(dir, "huge.png", buildPng(f)), "", {}, ""};
     }},
    {"RawOfNoSquareSize", ErrorCode::kRawShapeUnknown, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "h.r16", raw32Samples()), "", {}, ""};
     }},
    {"RawOfAnotherShape", ErrorCode::kDamaged, true,
     [](const TempDir& dir) {
         Options options;
         options.rawWidth = 8;
         options.rawHeight = 8;
         return Attempt{written(dir, "h.bin", raw32Samples()), "", options, ""};
     }},
    // The heights asked of a picture that does not hold them.
    {"HeightAlphaWithoutAlpha", ErrorCode::kNoAlpha, false,
     [](const TempDir& dir) {
         Options options;
         options.height = HeightSource::kAlpha;
         return Attempt{written(dir, "rgb.png", pngFileOf(knownPicture(6, 5, 3, 8, 9, 1))), "", options, ""};
     }},
};

#if defined(BUMPNORM_LIBRARY_FORMATS)
// The formats read through their libraries.
const Case kLibraryCases[] = {
    {"CmykJpeg", ErrorCode::kUnsupportedKind, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "cmyk.jpg", jpegFile(4, JCS_CMYK)), "", {}, ""};
     }},
    {"JpegCutInItsData", ErrorCode::kTruncated, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "cut.jpg", cutJpeg(false)), "", {}, ""};
     }},
    {"JpegCutInItsHeaders", ErrorCode::kTruncated, true,
     [](const TempDir& dir) {
         return Attempt{written(dir, "cut.jpg", cutJpeg(true)), "", {}, ""};
     }},
    {"TiffOfHalfFloats", ErrorCode::kUnsupportedKind, true,
     [](const TempDir& dir) {
         writeTiff(dir.file("half.tif"), 16, SAMPLEFORMAT_IEEEFP, std::vector<std::uint8_t>(6), 3, 2);
         return Attempt{dir.file("half.tif"), "", {}, ""};
     }},
    {"NotANumberInAFloatTiff", ErrorCode::kNotANumber, false,
     [](const TempDir& dir) {
         writeTiff(dir.file("nan.tif"), 32, SAMPLEFORMAT_IEEEFP, bytesOf(floatsWithNaN()), 3, 2);
         return Attempt{dir.file("nan.tif"), "", {}, ""};
     }},
    {"NotANumberInAnExr", ErrorCode::kNotANumber, false,
     [](const TempDir& dir) {
         return Attempt{nanExr(dir), "", {}, ""};
     }},
};
#endif

class ErrorCodes : public ::testing::TestWithParam<Case> {};

// The conversion (to out.bmp unless the case names its output) fails with
// the case's code, and so does the read where the case says so.

TEST_P(ErrorCodes, TheFailureCarriesItsCode) {
    const Case& c = GetParam();
    TempDir dir;
    const Attempt attempt = c.make(dir);
    if (!attempt.skip.empty()) GTEST_SKIP() << attempt.skip;
    const std::string output = attempt.output.empty() ? dir.file("out.bmp") : attempt.output;
    const Status converted = convertFile(attempt.heightmap, output, attempt.options);
    EXPECT_FALSE(converted.ok());
    EXPECT_STREQ(errorCodeName(converted.code), errorCodeName(c.code)) << converted.message;
    if (c.whenRead) {
        Picture picture;
        const Status read = readHeightmap(attempt.heightmap, attempt.options, picture);
        EXPECT_FALSE(read.ok());
        EXPECT_STREQ(errorCodeName(read.code), errorCodeName(c.code)) << read.message;
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Files, ErrorCodes, ::testing::ValuesIn(kCases), caseName);
#if defined(BUMPNORM_LIBRARY_FORMATS)
INSTANTIATE_TEST_SUITE_P(LibraryFormats, ErrorCodes, ::testing::ValuesIn(kLibraryCases), caseName);
#endif

}  // namespace
}  // namespace bumpnorm::testing
