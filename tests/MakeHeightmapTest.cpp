#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "formats/ImageFile.h"

namespace bumpnorm::testing {
namespace {

// The sample-heightmap maker run from inside dir, so that a relative output
// name lands there and nowhere else.
RunResult runMakerIn(const TempDir& dir, std::vector<std::string> args) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    args.insert(args.begin(), BUMPNORM_MAKE_HEIGHTMAP);
    RunResult result = runProgram(args);
    fs::current_path(previous);
    return result;
}

std::vector<std::string> filesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().u8string());
    return names;
}

TEST(MakeHeightmap, OptionLikeOutputNamesAreRefusedWithoutWritingAFile) {
    const std::vector<std::vector<std::string>> refused = {
        {"--help"}, {"-h"}, {"-"}, {"--help", "64", "32"}, {"-out.bmp", "16", "16", "24"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + " and " + std::to_string(args.size() - 1) + " more");
        TempDir dir;
        const RunResult run = runMakerIn(dir, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("usage: make_heightmap OUTPUT", 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
    }
}

TEST(MakeHeightmap, OtherOutputNamesGetTheHeightmap) {
    struct Case {
        std::vector<std::string> args;
        std::string written;
        int width, height;
    };
    // A name with a dash inside, or one that starts with a dash behind a
    // directory, is an ordinary file name.
    const std::vector<Case> cases = {
        {{"height.bmp"}, "height.bmp", 256, 256},
        {{"a-h.bmp", "7", "3", "24", "9"}, "a-h.bmp", 7, 3},
        {{"./-h", "5", "4"}, "-h", 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempDir dir;
        const RunResult run = runMakerIn(dir, c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{c.written});
        Image image;
        Error error;
        ASSERT_TRUE(readImage(dir.file(c.written), image, error)) << error.message;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
    }
}

}  // namespace
}  // namespace bumpnorm::testing
