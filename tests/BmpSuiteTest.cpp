#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <set>

#include "ImageSupport.h"
#include "TestSupport.h"
#include "formats/bmp/BmpReader.h"

namespace bumpnorm::testing {
namespace {

struct Ppm {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Binary PPM (P6) with a maximum value of 255.
bool readPpm(const fs::path& path, Ppm& ppm) {
    const auto bytes = readFile(path.string());
    std::size_t at = 0;
    auto token = [&]() {
        while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == '#')) {
            if (bytes[at] == '#')
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            else
                ++at;
        }
        std::string t;
        while (at < bytes.size() && !std::isspace(bytes[at])) t += static_cast<char>(bytes[at++]);
        return t;
    };
    if (token() != "P6") return false;
    ppm.width = std::stoi(token());
    ppm.height = std::stoi(token());
    if (token() != "255") return false;
    ++at;  // the single white space character before the samples
    ppm.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return ppm.rgb.size() == static_cast<std::size_t>(ppm.width) * ppm.height * 3;
}

// Every acceptable reading of NAME.bmp: expected/NAME.ppm and NAME.altK.ppm.
std::vector<Ppm> acceptableReadings(const fs::path& suite, const std::string& name) {
    std::vector<Ppm> readings;
    for (const auto& entry : fs::directory_iterator(suite / "expected")) {
        const std::string file = entry.path().filename().string();
        if (file == name + ".ppm" || (file.rfind(name + ".alt", 0) == 0 && entry.path().extension() == ".ppm")) {
            Ppm ppm;
            if (readPpm(entry.path(), ppm)) readings.push_back(std::move(ppm));
        }
    }
    return readings;
}

bool matches(const Image& image, const Ppm& ppm) {
    return image.width == ppm.width && image.height == ppm.height && pixelBytes(image) == ppm.rgb;
}

std::vector<fs::path> bmpFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".bmp") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class BmpSuite : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string shared = sharedDir();
        if (shared.empty()) GTEST_SKIP() << "no shared BMP suite beside the project (../shared/bmpsuite): skipped; put the BMP suite there to run it";
        suite_ = fs::path(shared) / "bmpsuite";
    }
    fs::path suite_;
};

TEST_F(BmpSuite, GoodFilesDecodeToTheirExpectedPixels) {
    const auto files = bmpFiles(suite_ / "good");
    EXPECT_EQ(files.size(), 27u);
    for (const fs::path& file : files) {
        const std::string name = file.stem().string();
        Image image;
        Error error;
        ASSERT_TRUE(image.loadBmp(file.string(), error)) << name << ": " << error.message;
        const auto readings = acceptableReadings(suite_, name);
        ASSERT_FALSE(readings.empty()) << name;
        EXPECT_TRUE(matches(image, readings.front())) << name;
    }
}

TEST_F(BmpSuite, QuestionableFilesDecodeToAnAcceptableReadingOrAreRefused) {
    // Files that common tools write, or whose reading is plain from the
    // stored pixels: their alpha (ignored for the height), wide channels
    // (scaled by the formula) or colour profile (not applied) never stop them.
    const std::set<std::string> mustBeRead = {
        "rgba16-1924",  "rgba16-4444", "rgba16-5551", "rgba32-1",     "rgba32-1010102", "rgba32-2",  "rgba32-61754",
        "rgba32-81284", "rgba32abf",   "rgba32h56",   "rgb32-111110", "rgb32-7187",     "rgb24prof2"};
    // 64-bit pixels are not read.
    const std::set<std::string> mustBeRefused = {"rgba64"};
    std::set<std::string> seen;
    for (const fs::path& file : bmpFiles(suite_ / "questionable")) {
        const std::string name = file.stem().string();
        seen.insert(name);
        Image image;
        Error error;
        const auto readings = acceptableReadings(suite_, name);
        if (!image.loadBmp(file.string(), error)) {
            EXPECT_FALSE(error.message.empty()) << name;
            EXPECT_EQ(error.message.find('\n'), std::string::npos) << name;
            EXPECT_EQ(mustBeRead.count(name), 0u) << name << " should be read: " << error.message;
            std::cout << "[ refused  ] " << name << ": " << error.message << "\n";
            continue;
        }
        EXPECT_EQ(mustBeRefused.count(name), 0u) << name << " should be refused";
        ASSERT_FALSE(readings.empty()) << name << " has no acceptable reading but was read";
        const bool any = std::any_of(readings.begin(), readings.end(), [&](const Ppm& p) { return matches(image, p); });
        EXPECT_TRUE(any) << name << " decodes to none of its acceptable readings";
    }
    for (const std::string& name : mustBeRead) EXPECT_EQ(seen.count(name), 1u) << name << " is missing from the suite";
}

TEST_F(BmpSuite, BadFilesNeverCrashAndThoseWithBrokenPixelsAreRefused) {
    // Defects in fields the decoder does not need (resolution, bfSize,
    // biSizeImage, an impossible biClrUsed bounded by the pixel offset) may be
    // read, and so may rgb16-880, whose zero blue mask is valid: blue reads as 0.
    const std::set<std::string> mayBeRead = {"badbitssize", "baddens1",       "baddens2",
                                             "badfilesize", "badpalettesize", "rgb16-880"};
    // Broken RLE streams: every one but the top-down file has a delta that
    // leaves the picture; pixels past a row's end alone would be dropped.
    const std::map<std::string, std::string> refusedBecause = {
        {"badrle", "RLE delta moves to a position outside the picture"},
        {"badrlebis", "RLE delta moves to a position outside the picture"},
        {"badrleter", "RLE delta moves to a position outside the picture"},
        {"badrle4", "RLE delta moves to a position outside the picture"},
        {"badrle4bis", "RLE delta moves to a position outside the picture"},
        {"badrle4ter", "RLE delta moves to a position outside the picture"},
        {"rletopdown", "RLE data cannot be stored top-down"},
    };
    const auto files = bmpFiles(suite_ / "bad");
    EXPECT_EQ(files.size(), 20u);
    for (const fs::path& file : files) {
        const std::string name = file.stem().string();
        Image image;
        Error error;
        const bool read = image.loadBmp(file.string(), error);
        if (!read) {
            EXPECT_FALSE(error.message.empty()) << name;
            EXPECT_EQ(error.message.find('\n'), std::string::npos) << name;
        }
        if (mayBeRead.count(name) == 0) {
            EXPECT_FALSE(read) << name << " should be refused";
        }
        if (refusedBecause.count(name)) {
            EXPECT_EQ(error.message, refusedBecause.at(name)) << name;
        }
    }
}

}  // namespace
}  // namespace bumpnorm::testing
