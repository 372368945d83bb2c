#include <gtest/gtest.h>

#include "BmpFixtures.h"
#include "TestSupport.h"
#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"

namespace bumpnorm::testing {
namespace {

Image recordOf(int width, int height, std::uint8_t first) {
    Image image;
    EXPECT_TRUE(image.allocate(width, height));
    for (std::size_t i = 0; i < image.byteCount(); ++i) image.pixels[i] = static_cast<std::uint8_t>(first + i);
    return image;
}

TEST(BmpWriter, WritesTheExactBytesOfABottomUp24BitFile) {
    const Image image = recordOf(2, 2, 0x10);  // rows 10..15 and 16..1B
    Bytes expected;
    auto le = [&](std::uint64_t v, int n) { putLe(expected, v, n); };
    expected = {'B', 'M'};
    le(70, 4), le(0, 2), le(0, 2), le(54, 4);                      // file header
    le(40, 4), le(2, 4), le(2, 4), le(1, 2), le(24, 2), le(0, 4);  // size, width, height, planes, depth, BI_RGB
    le(0, 4), le(1, 4), le(1, 4), le(0, 4), le(0, 4);              // image size, resolution, colours
    for (int b = 0x16; b < 0x1C; ++b) expected.push_back(static_cast<std::uint8_t>(b));  // bottom row first
    expected.insert(expected.end(), {0, 0});
    for (int b = 0x10; b < 0x16; ++b) expected.push_back(static_cast<std::uint8_t>(b));
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(encodeBmp(image), expected);
}

TEST(BmpWriter, SizesRowsToWholeWords) {
    struct Case {
        int width, height;
        std::size_t bytes;
    };
    for (const Case& c : {Case{4, 4, 102}, Case{1, 1, 58}, Case{5, 3, 102}, Case{3, 2, 78}}) {
        const Bytes file = encodeBmp(recordOf(c.width, c.height, 0));
        EXPECT_EQ(file.size(), c.bytes) << c.width << " x " << c.height;
        EXPECT_EQ(file[2] | file[3] << 8 | file[4] << 16 | file[5] << 24, static_cast<int>(c.bytes));
    }
}

TEST(BmpWriter, ReadingBackExchangesTheFirstAndThirdByte) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{7, 2}}) {
        const Image original = recordOf(width, height, 0x30);
        const Bytes file = encodeBmp(original);
        Image back;
        Error error;
        ASSERT_TRUE(decodeBmp(file.data(), file.size(), back, error)) << error.message;
        ASSERT_EQ(back.width, width);
        ASSERT_EQ(back.height, height);
        for (std::size_t i = 0; i < original.byteCount(); i += 3) {
            EXPECT_EQ(back.pixels[i], original.pixels[i + 2]);
            EXPECT_EQ(back.pixels[i + 1], original.pixels[i + 1]);
            EXPECT_EQ(back.pixels[i + 2], original.pixels[i]);
        }
    }
}

TEST(BmpWriter, SavesToFilesAndDevices) {
    TempDir dir;
    const Image image = recordOf(3, 2, 1);
    Error error;
    ASSERT_TRUE(image.saveBmp(dir.file("out.bmp"), error)) << error.message;
    EXPECT_EQ(readFile(dir.file("out.bmp")), encodeBmp(image));
    EXPECT_TRUE(image.saveBmp(kWindows ? "NUL" : "/dev/null", error)) << error.message;

    if (!kWindows) {
        EXPECT_FALSE(image.saveBmp("/dev/full", error));
        EXPECT_EQ(error.message, "No space left on device");
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
    EXPECT_FALSE(image.saveBmp(dir.file("missing/out.bmp"), error));
    EXPECT_EQ(error.message, "No such file or directory");
}

}  // namespace
}  // namespace bumpnorm::testing
