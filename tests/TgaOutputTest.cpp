// TGA outputs: the file's bytes against the BMP output of the same run, the
// height as alpha against the PNG output's, the file read back by the TGA
// reader and by Pillow; the size bound of 16-bit sides; and the output
// names of formats that are not written, refused by the tool, the batch's
// names and the library's calls alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeightmapFixtures.h"
#include "ImageSupport.h"
#include "TestSupport.h"
#include "TgaFixtures.h"
#include "bumpnorm/bumpnorm.h"
#include "formats/ImageFile.h"
#include "formats/bmp/BmpReader.h"
#include "formats/png/PngReader.h"
#include "formats/tga/TgaReader.h"

namespace bumpnorm::testing {
namespace {

const std::string kWritten = "bumpnorm writes BMP, PNG, TGA, DDS and KTX2";

// The TGA file that holds the pixels of a 24-bit BMP file: its rows without
// their filler, in the same bottom-up order, behind the 18-byte header and
// before the TGA 2.0 footer.
Bytes tgaOfBmp(const Bytes& bmp) {
    const auto width = static_cast<std::size_t>(bmp[18] | bmp[19] << 8);
    const auto height = static_cast<std::size_t>(bmp[22] | bmp[23] << 8);
    const std::size_t stride = (width * 3 + 3) / 4 * 4;
    Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putLe(tga, width, 2);
    putLe(tga, height, 2);
    tga.push_back(24);
    tga.push_back(0);
    for (std::size_t r = 0; r < height; ++r) {
        const auto row = bmp.begin() + 54 + static_cast<std::ptrdiff_t>(r * stride);
        tga.insert(tga.end(), row, row + static_cast<std::ptrdiff_t>(width * 3));
    }
    putLe(tga, 0, 8);
    const std::string signature = "TRUEVISION-XFILE.";
    tga.insert(tga.end(), signature.begin(), signature.end());
    tga.push_back(0);
    return tga;
}

Image decodedTga(const std::string& path, bool keepAlpha) {
    const Bytes bytes = readFile(path);
    Image image;
    Error error;
    DecodeOptions options;
    options.keepAlpha = keepAlpha;
    EXPECT_TRUE(decodeTga(bytes.data(), bytes.size(), image, error, options)) << path << ": " << error.message;
    return image;
}

class TgaOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Odd width: the BMP rows carry filler that the TGA rows must not.
        writeFile(file("height.png"), pngFileOf(knownPicture(13, 7, 4, 8, 40, 3)));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    RunResult run(std::vector<std::string> words) { return runBumpnormBinary(std::move(words)); }

    TempDir dir_;
};

TEST_F(TgaOutput, HoldsTheBmpOutputsPixelsBottomRowFirst) {
    ASSERT_EQ(run({file("height.png"), "2", file("normal.bmp")}).status, 0);
    const Bytes expected = tgaOfBmp(readFile(file("normal.bmp")));
    // By the name in any case, by --format whatever the name, in a batch.
    const struct {
        std::vector<std::string> words;
        std::string output;
    } runs[] = {
        {{file("height.png"), "2", file("a.tga")}, file("a.tga")},
        {{file("height.png"), "2", file("b.TGA")}, file("b.TGA")},
        {{file("height.png"), "2", file("c.bmp"), "--format", "tga"}, file("c.bmp")},
        {{"--format=tga", file("height.png"), "2", file("d.jpg")}, file("d.jpg")},
        {{"--output-dir", file("out"), "--bumpiness", "2", "--format", "tga", file("height.png")},
         file("out/height_normal.tga")},
    };
    for (const auto& r : runs) {
        const RunResult result = run(r.words);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(r.output), expected) << r.output;
    }
    // A TGA heightmap in a batch without --format is written as TGA.
    fs::create_directories(file("in"));
    fs::copy_file(file("a.tga"), file("in/heights.tga"));
    const RunResult own = run({"--output-dir", file("own"), "--bumpiness", "2", file("in")});
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(fs::exists(file("own/heights_normal.tga")));
}

TEST_F(TgaOutput, HoldsTheHeightAsAlphaAsThePngDoes) {
    ASSERT_EQ(run({file("height.png"), "2", file("normal.png"), "--alpha", "height", "--height", "alpha"}).status, 0);
    ASSERT_EQ(run({file("height.png"), "2", file("normal.tga"), "--alpha", "height", "--height", "alpha"}).status, 0);
    const Bytes tga = readFile(file("normal.tga"));
    ASSERT_GE(tga.size(), 18u);
    EXPECT_EQ(tga[16], 32);  // bits per pixel
    EXPECT_EQ(tga[17], 8);   // 8 alpha bits, bottom-left origin
    const Image fromTga = decodedTga(file("normal.tga"), true);
    Image fromPng;
    Error error;
    DecodeOptions options;
    options.keepAlpha = true;
    ASSERT_TRUE(readImage(file("normal.png"), fromPng, error, options)) << error.message;
    ASSERT_TRUE(fromTga.hasAlpha());
    EXPECT_EQ(pixelBytes(fromTga), pixelBytes(fromPng));
}

TEST_F(TgaOutput, PillowReadsWhatTheBmpHolds) {
    BUMPNORM_SKIP_ON_WINDOWS("Pillow runs through /usr/bin/python3");
    if (runProgram({"/usr/bin/python3", "-c", "import PIL.Image"}).status != 0)
        GTEST_SKIP() << "python3-pil is not installed: no independent TGA decode to compare with";
    ASSERT_EQ(run({file("height.png"), "2", file("normal.bmp")}).status, 0);
    ASSERT_EQ(run({file("height.png"), "2", file("normal.tga")}).status, 0);
    const RunResult pillow = runProgram({"/usr/bin/python3", "-c",
                                         "import sys\nfrom PIL import Image\n"
                                         "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\n",
                                         file("normal.tga")});
    ASSERT_EQ(pillow.status, 0) << pillow.err;
    Image bmp;
    Error error;
    ASSERT_TRUE(readImage(file("normal.bmp"), bmp, error)) << error.message;
    EXPECT_EQ(Bytes(pillow.out.begin(), pillow.out.end()), pixelBytes(bmp));
}

// A side past 65535 is refused before the heightmap's pixels are read, as
// a BMP output refuses its own bound; other outputs take the picture.
TEST_F(TgaOutput, RefusesPicturesWhoseSidesTheFormatCannotHold) {
    BmpFixture wide;  // 70000 x 1 in a few bytes of RLE8
    wide.bitCount = 8;
    wide.compression = 1;
    wide.width = 70000;
    wide.height = 1;
    wide.palette = greyPalette(2);
    wide.pixelData = {0, 1};
    writeFile(file("wide.bmp"), wide.build());
    const RunResult refused = run({file("wide.bmp"), "1", file("wide.tga")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "bumpnorm: cannot read heightmap '" + file("wide.bmp") +
                               "': a 70000 x 1 picture is too large: its normal map would not fit in a TGA file\n");
    EXPECT_FALSE(fs::exists(file("wide.tga")));
    EXPECT_EQ(run({file("wide.bmp"), "1", file("wide.png")}).status, 0);

    // The library's writer checks a normal map made in memory.
    std::vector<std::uint8_t> heights(70000, 9);
    PictureView view;
    view.data = heights.data();
    view.width = 70000;
    view.height = 1;
    view.rowStride = 70000;
    Picture normalMap;
    ASSERT_TRUE(makeNormalMap(view, Options{}, normalMap));
    const Status status = writeNormalMap(normalMap, file("lib.tga"), Options{});
    EXPECT_EQ(status.code, ErrorCode::kOutputCannotHold);
    EXPECT_EQ(status.message, "a 70000 x 1 normal map does not fit in a TGA file");
}

// A header that claims 65535 x 65535 pixels in a few bytes is refused from
// the file's size, under an address space far smaller than the picture.
TEST_F(TgaOutput, ClaimedSizesCostNoMemory) {
    BUMPNORM_SKIP_ON_WINDOWS("an address-space limit set by the shell");
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer: skipped";
    for (const std::uint8_t type : {2, 10}) {
        TgaFixture f;
        f.imageType = type;
        f.width = f.height = 65535;
        f.pixels = Bytes(100, 0xFF);
        writeFile(file("claim.tga"), f.build());
        for (const char* output : {"out.png", "out.tga", "out.ktx2"}) {
            const RunResult r = runProgram({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", BUMPNORM_BINARY,
                                            file("claim.tga"), "1", file(output)});
            EXPECT_EQ(r.status, 1) << output;
            EXPECT_EQ(r.err, "bumpnorm: cannot read heightmap '" + file("claim.tga") +
                                 "': truncated: the file ends inside the pixel data\n")
                << output;
        }
    }
}

TEST_F(TgaOutput, RefusesWhatTheFormatCannotHold) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::string depth = "bumpnorm: --depth 16 needs PNG output, and ";
    for (const Case& c : std::vector<Case>{
             {{"2", "o.tga", "--depth", "16"},
              depth + "'" + file("o.tga") + "' is written as TGA (see bumpnorm --help)"},
             {{"2", "o.png", "--depth", "16", "--format", "tga"},
              depth + "--format tga asks for TGA (see bumpnorm --help)"},
             {{"2", "o.tga", "--zstd"},
              "bumpnorm: --zstd needs KTX2 output, and '" + file("o.tga") +
                  "' is written as TGA (see bumpnorm --help)"},
             {{"2", "o.tga", "--compression", "none"},
              "bumpnorm: --compression needs DDS or KTX2 output, and '" + file("o.tga") +
                  "' is written as TGA (see bumpnorm --help)"},
         }) {
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), file("height.png"));
        words[2] = file(words[2]);
        const RunResult r = run(words);
        EXPECT_EQ(r.status, 2) << c.words[1];
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_FALSE(fs::exists(words[2]));
    }
    // The library refuses the same, by code.
    Options options;
    options.depth = 16;
    const Status status = convertFile(file("height.png"), file("lib.tga"), options);
    EXPECT_EQ(status.code, ErrorCode::kOutputCannotHold);
    EXPECT_EQ(status.message, "a 16-bit normal map can only be written as PNG");
}

// Names of picture formats that are not written, in any case, are refused
// with the formats written, and nothing is written, unless --format says
// what to write; every other name is a BMP, as it always was.
TEST_F(TgaOutput, NamesOfFormatsNotWrittenAreRefused) {
    const struct {
        const char* name;
        const char* format;
    } refused[] = {{"o.jpg", "JPEG"}, {"o.JPEG", "JPEG"}, {"o.tif", "TIFF"}, {"o.Tiff", "TIFF"},
                   {"o.exr", "EXR"},  {"o.webp", "WebP"}, {"o.GIF", "GIF"}};
    for (const auto& c : refused) {
        const std::string output = file(c.name);
        const std::string why = "cannot write '" + output + "': " + c.format + " files are not written; " + kWritten;
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"--depth", "16"}, {"--alpha", "height"}, {"--zstd"}}) {
            std::vector<std::string> words = {file("height.png"), "2", output};
            words.insert(words.end(), extra.begin(), extra.end());
            const RunResult r = run(words);
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.err, "bumpnorm: " + why + " (choose one with --format) (see bumpnorm --help)\n") << c.name;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(output)) << c.name;
        }
        // The library's calls: a kOptions code, nothing written.
        Options options;
        Status status = convertFile(file("height.png"), output, options);
        EXPECT_EQ(status.code, ErrorCode::kBadArgument) << c.name;
        EXPECT_EQ(status.kind, ErrorKind::kOptions);
        EXPECT_EQ(status.message, why);
        Picture heights, normalMap;
        ASSERT_TRUE(readHeightmap(file("height.png"), heights));
        ASSERT_TRUE(makeNormalMap(heights, options, normalMap));
        status = writeNormalMap(normalMap, output, options);
        EXPECT_EQ(status.code, ErrorCode::kBadArgument) << c.name;
        EXPECT_EQ(status.message, why);
        EXPECT_FALSE(fs::exists(output)) << c.name;
        // --format says what to write.
        const RunResult chosen = run({file("height.png"), "2", output, "--format", "png"});
        EXPECT_EQ(chosen.status, 0) << chosen.err;
        const Bytes png = readFile(output);
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(png[1], 'P') << c.name;
        fs::remove(output);
    }
    ASSERT_EQ(run({file("height.png"), "2", file("normal.bmp")}).status, 0);
    const Bytes bmp = readFile(file("normal.bmp"));
    for (const char* name : {"o.raw", "o.r16", "o", "o.jpe", "o.jpg.out", "o.tgx"}) {
        const RunResult r = run({file("height.png"), "2", file(name)});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(readFile(file(name)), bmp) << name;
    }
}

}  // namespace
}  // namespace bumpnorm::testing
