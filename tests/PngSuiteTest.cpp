#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "TestSupport.h"
#include "formats/ImageFile.h"
#include "formats/bmp/BmpWriter.h"
#include "formats/png/PngReader.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm::testing {
namespace {

// A Netpbm PAM file (P7): samples in rows, big-endian when MAXVAL > 255.
struct Pam {
    int width = 0, height = 0, depth = 0;
    unsigned maxval = 0;
    std::vector<unsigned> samples;
    unsigned at(std::size_t pixel, int channel) const { return samples[pixel * depth + channel]; }
};

bool readPam(const fs::path& path, Pam& pam) {
    const auto bytes = readFile(path.string());
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
    std::istringstream header(text.substr(3, end - 3));
    std::string key;
    while (header >> key) {
        if (key == "WIDTH")
            header >> pam.width;
        else if (key == "HEIGHT")
            header >> pam.height;
        else if (key == "DEPTH")
            header >> pam.depth;
        else if (key == "MAXVAL")
            header >> pam.maxval;
        else
            std::getline(header, key);  // TUPLTYPE and comments
    }
    const std::size_t count = static_cast<std::size_t>(pam.width) * pam.height * pam.depth;
    const std::size_t sampleBytes = pam.maxval > 255 ? 2 : 1;
    const std::size_t start = end + 7;
    if (bytes.size() != start + count * sampleBytes) return false;
    pam.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + start + i * sampleBytes;
        pam.samples[i] = sampleBytes == 2 ? (p[0] << 8 | p[1]) : p[0];
    }
    return true;
}

unsigned recordSample(const Image& image, std::size_t pixel, int channel) {
    const std::size_t index = pixel * image.channels() + channel;
    if (image.bitsPerSample() == 8) return image.pixels[index];
    std::uint16_t value;
    std::memcpy(&value, image.pixels.get() + 2 * index, 2);
    return value;
}

// The first sample that differs, as "pixel P channel C: got G, want W", or "".
std::string firstDifference(const Image& image, const Pam& pam, int channels) {
    const std::size_t pixels = static_cast<std::size_t>(pam.width) * pam.height;
    for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < channels; ++c)
            if (recordSample(image, p, c) != pam.at(p, c))
                return "pixel " + std::to_string(p) + " channel " + std::to_string(c) + ": got " +
                       std::to_string(recordSample(image, p, c)) + ", want " + std::to_string(pam.at(p, c));
    return "";
}

std::vector<fs::path> pngFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class PngSuite : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path suite = fs::path(BUMPNORM_SHARED_DIR) / "pngsuite";
        if (!fs::is_directory(suite / "good"))
            GTEST_SKIP() << "no shared PNG suite beside the project (../shared/pngsuite): skipped; put the PNG suite there to run it";
        suite_ = suite;
    }
    fs::path suite_;
};

// Every sample, 16 bits where the file has them, with alpha dropped and kept.
TEST_F(PngSuite, GoodFilesDecodeToTheirExpectedSamples) {
    const auto files = pngFiles(suite_ / "good");
    EXPECT_EQ(files.size(), 161u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        Pam pam;
        ASSERT_TRUE(readPam(suite_ / "expected" / (file.stem().string() + ".pam"), pam));
        ASSERT_EQ(pam.depth, 4);
        const int wantBits = pam.maxval > 255 ? 16 : 8;
        for (const bool keepAlpha : {false, true}) {
            DecodeOptions options;
            options.keepAlpha = keepAlpha;
            Image image;
            Error error;
            ASSERT_TRUE(readImage(file.string(), image, error, options)) << error.message;
            ASSERT_EQ(image.width, pam.width);
            ASSERT_EQ(image.height, pam.height);
            ASSERT_EQ(image.bitsPerSample(), wantBits);
            if (!keepAlpha) {
                ASSERT_EQ(image.channels(), 3);
            }
            EXPECT_EQ(firstDifference(image, pam, image.channels()), "") << "keepAlpha " << keepAlpha;
            if (keepAlpha && image.channels() == 3) {
                // The file stores no alpha: every expected alpha is opaque.
                for (std::size_t p = 0; p < pam.samples.size() / 4; ++p) ASSERT_EQ(pam.at(p, 3), pam.maxval);
            }
        }
    }
}

TEST_F(PngSuite, BadFilesAreRefusedWithOneLine) {
    const auto files = pngFiles(suite_ / "bad");
    EXPECT_EQ(files.size(), 14u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        Image image;
        Error error;
        EXPECT_FALSE(readImage(file.string(), image, error));
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(error.kind(), ErrorKind::kFormat);
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(error.message.find('\n'), std::string::npos);
        std::cout << "  " << file.filename().string() << ": " << error.message << "\n";
    }
}

// The whole run on each file writes the normal map of the expected red
// samples, 16 bits where the file has them, at bumpiness 1 and another.
TEST_F(PngSuite, RunsOnGoodFilesWriteTheNormalMapOfTheRedSamples) {
    TempDir dir;
    // Two runs of the tool per file: a sample of the files under the
    // sanitizers (the decoding test above reads every one in-process).
    for (const auto& file : sampleOf(pngFiles(suite_ / "good"), 6)) {
        SCOPED_TRACE(file.filename().string());
        Pam pam;
        ASSERT_TRUE(readPam(suite_ / "expected" / (file.stem().string() + ".pam"), pam));
        const std::size_t pixels = static_cast<std::size_t>(pam.width) * pam.height;
        std::vector<std::uint8_t> red8(pixels);
        std::vector<std::uint16_t> red16(pixels);
        for (std::size_t p = 0; p < pixels; ++p) {
            red8[p] = static_cast<std::uint8_t>(pam.at(p, 0));
            red16[p] = static_cast<std::uint16_t>(pam.at(p, 0));
        }
        HeightView heights;
        heights.width = pam.width;
        heights.height = pam.height;
        heights.bitsPerSample = pam.maxval > 255 ? 16 : 8;
        heights.sampleStride = heights.bitsPerSample / 8;
        heights.rowStride = static_cast<std::ptrdiff_t>(pam.width) * heights.sampleStride;
        heights.data = heights.bitsPerSample == 16 ? reinterpret_cast<const std::uint8_t*>(red16.data()) : red8.data();
        for (const char* bumpiness : {"1", "2.5"}) {
            SCOPED_TRACE(bumpiness);
            NormalOptions options;
            options.bumpiness = std::stod(bumpiness);
            Image normals;
            ASSERT_TRUE(generateNormalMapReference(heights, options, normals));
            const std::string out = dir.file("out.bmp");
            const RunResult run = runBumpnormBinary({file.string(), bumpiness, out});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(out), encodeBmp(normals));
        }
    }
}

}  // namespace
}  // namespace bumpnorm::testing
