// The lit preview beside a normal map (--preview): lit from the upper left,
// the same pixels for any thread count and either y convention, one per
// output in a batch.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KnownPictures.h"
#include "TestSupport.h"
#include "common/Image.h"
#include "formats/ImageFile.h"

namespace bumpnorm::testing {
namespace {

// A grey 8-bit heightmap of height(r, c).
Bytes greyHeightmap(int width, int height, const std::function<std::uint32_t(int, int)>& at) {
    KnownPicture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 1;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) picture.samples.push_back(at(r, c));
    return pngFileOf(picture);
}

// The preview's grey samples (it stores three equal ones a pixel).
std::vector<std::uint8_t> previewGreys(const std::string& path) {
    Image picture;
    Error error;
    EXPECT_TRUE(readImage(path, picture, error)) << error.message;
    std::vector<std::uint8_t> greys;
    for (std::int32_t r = 0; r < picture.height; ++r)
        for (std::int32_t c = 0; c < picture.width; ++c) {
            const std::uint8_t* p = picture.row(r) + 3 * c;
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
            greys.push_back(p[0]);
        }
    return greys;
}

double meanOf(const std::vector<std::uint8_t>& greys) {
    double sum = 0;
    for (std::uint8_t g : greys) sum += g;
    return greys.empty() ? 0.0 : sum / static_cast<double>(greys.size());
}

class Preview : public ::testing::Test {
protected:
    // Converts heightmap with extra words and --preview; the preview's greys.
    std::vector<std::uint8_t> previewOf(const Bytes& heightmap, std::vector<std::string> words) {
        writeFile(dir_.file("h.png"), heightmap);
        std::vector<std::string> args = {"--preview", dir_.file("p.png")};
        args.insert(args.end(), words.begin(), words.end());
        args.insert(args.end(), {dir_.file("h.png"), "2", dir_.file("n.png")});
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return previewGreys(dir_.file("p.png"));
    }
    TempDir dir_;
};

TEST_F(Preview, SlopesFacingTheUpperLeftAreBrighter) {
    const auto flat = previewOf(greyHeightmap(16, 16, [](int, int) { return 100u; }), {"--edges", "clamp"});
    // A surface rising to the right faces left, towards the light; one rising
    // to the bottom faces up the picture, towards it too.
    const auto risingRight = previewOf(greyHeightmap(16, 16, [](int, int c) { return 4u * c; }), {"--edges", "clamp"});
    const auto risingLeft = previewOf(greyHeightmap(16, 16, [](int, int c) { return 60u - 4u * c; }), {"--edges", "clamp"});
    const auto risingDown = previewOf(greyHeightmap(16, 16, [](int r, int) { return 4u * r; }), {"--edges", "clamp"});
    for (std::uint8_t g : flat) EXPECT_EQ(g, flat[0]);
    EXPECT_GT(meanOf(risingRight), meanOf(flat) + 5);
    EXPECT_LT(meanOf(risingLeft), meanOf(flat) - 5);
    EXPECT_GT(meanOf(risingDown), meanOf(flat) + 5);
}

TEST_F(Preview, TheSameForEveryThreadCountAndEitherYConvention) {
    const Bytes heightmap = pngFileOf(knownPicture(301, 203, 1, 8, 40, 7));
    const auto reference = previewOf(heightmap, {"--threads", "1"});
    const struct {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"eight threads", {"--threads", "8"}},
        {"y down", {"--y-down"}},
        {"16-bit map with its height as alpha", {"--depth", "16", "--alpha", "height"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(previewOf(heightmap, c.words) == reference);
    }
}

TEST_F(Preview, ABatchWritesOnePerOutputAndAStreamIsRefused) {
    fs::create_directories(dir_.file("in"));
    writeFile(dir_.file("in/a.png"), pngFileOf(knownPicture(40, 30, 1, 8, 9, 1)));
    writeFile(dir_.file("in/b.png"), pngFileOf(knownPicture(17, 23, 3, 8, 30, 2)));
    RunResult run = runBumpnormBinary({"--output-dir", dir_.file("out"), "--bumpiness", "1", "--preview",
                                       dir_.file("previews"), "--format", "dds", dir_.file("in")});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        run = runBumpnormBinary({"--preview", dir_.file("single.png"), dir_.file(std::string("in/") + name + ".png"), "1",
                                 dir_.file("single.dds")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readFile(dir_.file(std::string("previews/") + name + "_normal.png")) ==
                    readFile(dir_.file("single.png")));
    }
    run = runBumpnormBinary({"--preview", dir_.file("p.png"), "-", "1", dir_.file("n.png")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "bumpnorm: a preview needs a heightmap file, which is read twice (see bumpnorm --help)\n");
    EXPECT_FALSE(fs::exists(dir_.file("n.png")));
    EXPECT_FALSE(fs::exists(dir_.file("p.png")));
}

}  // namespace
}  // namespace bumpnorm::testing
