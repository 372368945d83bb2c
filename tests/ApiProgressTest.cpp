// The progress reports of a conversion, through the public API alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bumpnorm/bumpnorm.h"

namespace {

namespace fs = std::filesystem;

struct Reports {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    static void record(void* context, std::uint64_t rowsRead, std::uint64_t rows) {
        static_cast<Reports*>(context)->calls.emplace_back(rowsRead, rows);
    }
};

// Reports only grow, name the picture's rows, and end with all of them.
void expectWholeRun(const Reports& reports, std::uint64_t rows) {
    ASSERT_FALSE(reports.calls.empty());
    std::uint64_t last = 0;
    for (const auto& [read, total] : reports.calls) {
        EXPECT_EQ(total, rows);
        EXPECT_GE(read, last);
        last = read;
    }
    EXPECT_EQ(reports.calls.back().first, rows);
}

TEST(ApiProgress, EveryConversionReportsItsRowsUpToTheLast) {
    const fs::path dir = fs::temp_directory_path() / ("bumpnorm-progress-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr int kWidth = 37, kHeight = 301;
    std::vector<std::uint8_t> heights(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<std::uint8_t>(i * 7 % 251);
    bumpnorm::PictureView view;
    view.data = heights.data();
    view.width = kWidth;
    view.height = kHeight;
    view.rowStride = kWidth;

    // A heightmap file of the library's own making: a BMP of some picture.
    bumpnorm::Picture normals;
    ASSERT_TRUE(bumpnorm::makeNormalMap(view, bumpnorm::Options{}, normals).ok());
    const std::string heightmap = (dir / "h.bmp").string();
    ASSERT_TRUE(bumpnorm::writeNormalMap(normals, heightmap, bumpnorm::Options{}).ok());

    for (const char* output : {"o.png", "o.bmp", "o.ktx2", "o.dds"}) {
        for (bool dequantize : {false, true}) {
            SCOPED_TRACE(std::string(output) + (dequantize ? " dequantized" : ""));
            Reports reports;
            bumpnorm::Options options;
            options.dequantize = dequantize;
            options.progress = Reports::record;
            options.progressContext = &reports;
            ASSERT_TRUE(bumpnorm::convertFile(heightmap, (dir / output).string(), options).ok());
            expectWholeRun(reports, kHeight);
        }
    }
    Reports reports;
    bumpnorm::Options options;
    options.progress = Reports::record;
    options.progressContext = &reports;
    bumpnorm::Picture made;
    ASSERT_TRUE(bumpnorm::makeNormalMap(view, options, made).ok());
    expectWholeRun(reports, kHeight);
    std::vector<std::uint8_t> texture;
    reports.calls.clear();
    options.format = bumpnorm::OutputFormat::kKtx2;
    ASSERT_TRUE(bumpnorm::encodeTexture(view, options, texture).ok());
    expectWholeRun(reports, kHeight);
    fs::remove_all(dir);
}

}  // namespace
