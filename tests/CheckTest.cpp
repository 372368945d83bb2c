// The normal-map check: kinds, y conventions of maps from every kernel and
// other makers, turned and mirrored maps, lengths, seams, terraces, colour
// tags, and the --check command's output and exit statuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "CheckFixtures.h"
#include "PngFixtures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {
namespace {

constexpr int kSide = 128;

CheckReport checked(const RgbPicture& picture) {
    CheckReport report;
    const Status status = checkNormalMap(picture.view(), report);
    EXPECT_TRUE(status.ok()) << status.message;
    return report;
}

YConvention other(YConvention y) {
    return y == YConvention::kUp ? YConvention::kDown : YConvention::kUp;
}

// An 8- or 16-bit RGB or grey PNG file of the picture, with extra chunks
// before the image data.
Bytes pngOf(const RgbPicture& p, const std::vector<Bytes>& chunks = {}) {
    PngFixture fixture;
    fixture.width = static_cast<std::uint32_t>(p.width);
    fixture.height = static_cast<std::uint32_t>(p.height);
    fixture.bitDepth = static_cast<std::uint8_t>(p.bits);
    fixture.colourType = p.channels == 1 ? 0 : 2;
    fixture.beforeImage = chunks;
    for (int y = 0; y < p.height; ++y) {
        Bytes row;
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < p.channels; ++c) {
                const unsigned v = p.get(x, y, c);
                if (p.bits == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
                row.push_back(static_cast<std::uint8_t>(v));
            }
        fixture.rows.push_back(row);
    }
    return buildPng(fixture);
}

RgbPicture toolMap(Shape shape, SlopeKernel kernel, bool yDown, int depth, double bumpiness, EdgeMode edges = EdgeMode::kWrap,
                   unsigned seed = 1) {
    NormalOptions options;
    options.kernel = kernel;
    options.yDown = yDown;
    options.depth = depth;
    options.bumpiness = bumpiness;
    options.edges = edges;
    return toolNormalMap(heightPicture(makeSurface(shape, kSide, kSide, seed), 8), options);
}

// --- The tool's own maps ------------------------------------------------------

struct ToolCase {
    SlopeKernel kernel;
    bool yDown;
    int depth;
    double bumpiness;
    Shape shape;
};

class CheckToolMaps : public ::testing::TestWithParam<ToolCase> {};

TEST_P(CheckToolMaps, NamesTheConventionAndFindsNoProblem) {
    const ToolCase& c = GetParam();
    const CheckReport r = checked(toolMap(c.shape, c.kernel, c.yDown, c.depth, c.bumpiness));
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_EQ(r.y, c.yDown ? YConvention::kDown : YConvention::kUp) << "score " << r.yScore;
    EXPECT_GE(r.yConfidence, 0.9);
    EXPECT_NEAR(r.meanLength, 1.0, 0.01);
    EXPECT_EQ(r.offUnit, 0.0);
    EXPECT_EQ(r.negativeZ, 0.0);
    EXPECT_TRUE(r.tiles);
    EXPECT_TRUE(r.problems.empty()) << r.problems.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    EveryKernel, CheckToolMaps,
    ::testing::Values(ToolCase{SlopeKernel::kCentral, false, 8, 2, Shape::kBumps},
                      ToolCase{SlopeKernel::kCentral, true, 8, 2, Shape::kBumps},
                      ToolCase{SlopeKernel::kSobel, false, 8, 1, Shape::kWaves},
                      ToolCase{SlopeKernel::kSobel, true, 8, 1, Shape::kWaves},
                      ToolCase{SlopeKernel::kScharr, false, 8, 4, Shape::kRough},
                      ToolCase{SlopeKernel::kScharr, true, 8, 4, Shape::kRough},
                      ToolCase{SlopeKernel::kCentral, true, 16, 8, Shape::kWaves},
                      ToolCase{SlopeKernel::kSobel, false, 16, 3, Shape::kRough},
                      ToolCase{SlopeKernel::kScharr, true, 16, 0.5, Shape::kBumps}));

// --- Other makers' kernels and sign choices ------------------------------------

struct MakerCase {
    Maker maker;
    bool yDown;
    bool negateX;
    int bits;
};

class CheckOtherMakers : public ::testing::TestWithParam<MakerCase> {};

TEST_P(CheckOtherMakers, NameTheConventionTheMapIsASurfaceIn) {
    const MakerCase& c = GetParam();
    const CheckReport r = checked(otherMakerMap(Shape::kBumps, kSide, c.maker, 30, c.yDown, c.negateX, c.bits, 5));
    // Red that grows where the surface faces left reads as the other convention.
    const YConvention made = c.yDown ? YConvention::kDown : YConvention::kUp;
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_EQ(r.y, c.negateX ? other(made) : made) << "score " << r.yScore;
}

INSTANTIATE_TEST_SUITE_P(Kernels, CheckOtherMakers,
                         ::testing::Values(MakerCase{Maker::kForward, false, false, 8},
                                           MakerCase{Maker::kBackward, true, false, 8},
                                           MakerCase{Maker::kForwardBack, false, false, 16},
                                           MakerCase{Maker::kForwardCentral, true, false, 8},
                                           MakerCase{Maker::kPrewitt, true, false, 8},
                                           MakerCase{Maker::kSobel5, false, false, 8},
                                           MakerCase{Maker::kBlurred, true, false, 8},
                                           MakerCase{Maker::kAnalytic, false, true, 8},
                                           MakerCase{Maker::kDownsampled, true, false, 8},
                                           MakerCase{Maker::kForward, true, true, 8}));

// --- Moved pictures -------------------------------------------------------------

TEST(Check, ALossyMapKeepsItsConvention) {
    // Every sample off by up to 8 steps, as a lossy format leaves a gentle map.
    RgbPicture map = otherMakerMap(Shape::kBumps, kSide, Maker::kForward, 10, true, false, 8, 9);
    std::mt19937 random(8);
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x)
            for (int c = 0; c < 3; ++c)
                map.set(x, y, c, static_cast<unsigned>(std::clamp<int>(int(map.get(x, y, c)) + int(random() % 17) - 8, 0, 255)));
    const CheckReport r = checked(map);
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_EQ(r.y, YConvention::kDown) << "score " << r.yScore;
    EXPECT_FALSE(r.noSurface);
}

TEST(Check, MirrorsSwapTheConventionAndAHalfTurnKeepsIt) {
    const RgbPicture map = toolMap(Shape::kBumps, SlopeKernel::kSobel, false, 8, 2);
    EXPECT_EQ(checked(turned(map, Turn::kMirrorX)).y, YConvention::kDown);
    EXPECT_EQ(checked(turned(map, Turn::kMirrorY)).y, YConvention::kDown);
    EXPECT_EQ(checked(turned(map, Turn::kHalf)).y, YConvention::kUp);
    const RgbPicture down = toolMap(Shape::kWaves, SlopeKernel::kCentral, true, 8, 2);
    EXPECT_EQ(checked(turned(down, Turn::kMirrorX)).y, YConvention::kUp);
    EXPECT_EQ(checked(turned(down, Turn::kHalf)).y, YConvention::kDown);
}

TEST(Check, QuarterTurnsAndTransposesAreMapsOfNoSurface) {
    for (const Turn turn : {Turn::kQuarter, Turn::kTranspose}) {
        const CheckReport r = checked(turned(toolMap(Shape::kBumps, SlopeKernel::kCentral, false, 8, 2), turn));
        EXPECT_EQ(r.kind, PictureKind::kNormalMap);
        EXPECT_EQ(r.y, YConvention::kUndetermined) << turnName(turn) << " score " << r.yScore;
        EXPECT_TRUE(r.noSurface) << turnName(turn);
        ASSERT_EQ(r.problems.size(), 1u);
        EXPECT_NE(r.problems[0].text.find("no surface"), std::string::npos);
    }
}

TEST(Check, SeparableSurfacesLeaveTheConventionUndetermined) {
    for (const Shape shape : {Shape::kPlaid, Shape::kRidges, Shape::kFlat, Shape::kPlane}) {
        for (const bool yDown : {false, true}) {
            const CheckReport r = checked(otherMakerMap(shape, kSide, Maker::kForward, 30, yDown, false, 8, 2));
            EXPECT_EQ(r.kind, PictureKind::kNormalMap) << shapeName(shape);
            EXPECT_EQ(r.y, YConvention::kUndetermined) << shapeName(shape) << " score " << r.yScore;
            EXPECT_FALSE(r.noSurface) << shapeName(shape);
            EXPECT_TRUE(r.problems.empty()) << shapeName(shape);
        }
    }
}

// --- Lengths, seams, kinds -------------------------------------------------------

TEST(Check, AScaledMapIsANormalMapWithAProblem) {
    const CheckReport r = checked(scaled(toolMap(Shape::kBumps, SlopeKernel::kCentral, false, 8, 2), 0.85));
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_EQ(r.y, YConvention::kUp);
    EXPECT_NEAR(r.meanLength, 0.85, 0.01);
    EXPECT_GT(r.offUnit, 0.99);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].text.find("unit length"), std::string::npos);
}

TEST(Check, AMapPointingIntoTheSurfaceIsANormalMapWithAProblem) {
    RgbPicture map = toolMap(Shape::kWaves, SlopeKernel::kCentral, false, 8, 2);
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x) map.set(x, y, 2, 255 - map.get(x, y, 2));
    const CheckReport r = checked(map);
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_EQ(r.negativeZ, 1.0);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].text.find("into the surface"), std::string::npos);
}

TEST(Check, AMapOfHeightsThatDoNotTileMadeWithWrapHasARidge) {
    const CheckReport wrapped = checked(toolMap(Shape::kRamp, SlopeKernel::kCentral, false, 8, 4, EdgeMode::kWrap));
    EXPECT_FALSE(wrapped.tiles);
    EXPECT_TRUE(wrapped.edgeRidge);
    ASSERT_EQ(wrapped.problems.size(), 1u);
    EXPECT_EQ(wrapped.problems[0].advice, CheckAdvice::kRemakeWithClampedEdges);

    const CheckReport clamped = checked(toolMap(Shape::kRamp, SlopeKernel::kCentral, false, 8, 4, EdgeMode::kClamp));
    EXPECT_FALSE(clamped.tiles);
    EXPECT_FALSE(clamped.edgeRidge);
    EXPECT_TRUE(clamped.problems.empty());

    // Waves of periods that do not fit the picture, with the Sobel kernel.
    Surface open{kSide + 20, kSide, std::vector<double>(static_cast<std::size_t>(kSide + 20) * kSide, 0.0)};
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 8; ++i) {
        const double fx = (unit(random) - 0.5) * 0.2, fy = (unit(random) - 0.5) * 0.2, phase = 6 * unit(random);
        for (int y = 0; y < open.height; ++y)
            for (int x = 0; x < open.width; ++x) open.at(x, y) += std::sin(fx * x + fy * y + phase);
    }
    normalise(open);
    for (const EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp}) {
        NormalOptions options;
        options.kernel = SlopeKernel::kSobel;
        options.edges = edges;
        options.bumpiness = 2;
        const CheckReport r = checked(toolNormalMap(heightPicture(open, 8), options));
        EXPECT_EQ(r.y, YConvention::kUp);
        EXPECT_FALSE(r.tiles);
        EXPECT_EQ(r.edgeRidge, edges == EdgeMode::kWrap);
    }
}

TEST(Check, HeightmapsTilesAndTerraces) {
    // 8-bit heights of a smooth, gentle surface: terraces.
    Surface gentle = makeSurface(Shape::kWaves, kSide, kSide, 3);
    for (double& v : gentle.h) v = 0.4 + 0.1 * v;
    const CheckReport terraced = checked(heightPicture(gentle, 8));
    EXPECT_EQ(terraced.kind, PictureKind::kHeightmap);
    EXPECT_EQ(terraced.y, YConvention::kUndetermined);
    EXPECT_TRUE(terraced.terraced);
    EXPECT_TRUE(terraced.tiles);
    ASSERT_EQ(terraced.problems.size(), 1u);
    EXPECT_EQ(terraced.problems[0].advice, CheckAdvice::kConvertWithDequantize);

    // The same surface in 16 bits, and rough heights: no terraces.
    EXPECT_FALSE(checked(heightPicture(gentle, 16)).terraced);
    const CheckReport rough = checked(heightPicture(makeSurface(Shape::kRough, kSide, kSide, 4), 8));
    EXPECT_EQ(rough.kind, PictureKind::kHeightmap);
    EXPECT_FALSE(rough.terraced);
    EXPECT_TRUE(rough.problems.empty());

    // Heights on a slope do not tile: a note, not a problem.
    const CheckReport ramp = checked(heightPicture(makeSurface(Shape::kRamp, kSide, kSide, 4), 8));
    EXPECT_FALSE(ramp.tiles);
    EXPECT_TRUE(ramp.problems.empty());
    ASSERT_EQ(ramp.notes.size(), 1u);
    EXPECT_EQ(ramp.notes[0].advice, CheckAdvice::kConvertWithClampedEdges);
}

TEST(Check, PicturesThatAreNeither) {
    for (const RgbPicture& picture : {photoNoise(kSide, 1), colourGradient(kSide, 0), colourGradient(kSide, 1)}) {
        const CheckReport r = checked(picture);
        EXPECT_EQ(r.kind, PictureKind::kUnknown);
        EXPECT_EQ(r.y, YConvention::kUndetermined);
        EXPECT_EQ(r.problems.size(), 1u);
    }
}

TEST(Check, APictureFromTheLibraryIsReadInItsOwnOrder) {
    // The library's normal maps in either sample order.
    const RgbPicture heights = heightPicture(makeSurface(Shape::kBumps, kSide, kSide, 2), 8);
    for (const SampleOrder order : {SampleOrder::kZyx, SampleOrder::kXyz}) {
        Options options;
        options.bumpiness = 2;
        options.yDown = true;
        options.order = order;
        Picture normalMap;
        ASSERT_TRUE(makeNormalMap(heights.view(), options, normalMap).ok());
        CheckReport r;
        ASSERT_TRUE(checkNormalMap(normalMap, r).ok());
        EXPECT_EQ(r.kind, PictureKind::kNormalMap);
        EXPECT_EQ(r.y, YConvention::kDown);
        EXPECT_TRUE(r.problems.empty());
    }
}

TEST(Check, RefusesABadView) {
    CheckReport report;
    PictureView empty;
    EXPECT_EQ(checkNormalMap(empty, report).kind, ErrorKind::kOptions);
}

// --- Files: colour tags ------------------------------------------------------------

TEST(CheckFiles, ColourTagsOfPngAndBmp) {
    TempDir dir;
    const RgbPicture map = toolMap(Shape::kBumps, SlopeKernel::kCentral, false, 8, 2);
    const std::string tagged = dir.file("tagged.png"), plain = dir.file("plain.png");
    writeFile(tagged, pngOf(map, {pngChunk("sRGB", {0}), pngChunk("gAMA", {0, 0, 0xB1, 0x8F})}));
    writeFile(plain, pngOf(map));

    CheckReport r;
    ASSERT_TRUE(checkNormalMap(tagged, r).ok());
    EXPECT_EQ(r.file, tagged);
    EXPECT_EQ(r.colourTags, (std::vector<std::string>{"sRGB", "gAMA"}));
    EXPECT_EQ(r.y, YConvention::kUp);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].text.find("sRGB"), std::string::npos);

    ASSERT_TRUE(checkNormalMap(plain, r).ok());
    EXPECT_TRUE(r.colourTags.empty());
    EXPECT_TRUE(r.problems.empty());

    // A profile and chromaticities are listed; only an sRGB declaration is a problem.
    Bytes iccp = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const Bytes profile = zlibCompress(Bytes(132, 0));
    iccp.insert(iccp.end(), profile.begin(), profile.end());
    Bytes chrm;
    for (const std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) putBe32(chrm, v);
    const std::string profiled = dir.file("profiled.png");
    writeFile(profiled, pngOf(map, {pngChunk("cHRM", chrm), pngChunk("iCCP", iccp)}));
    ASSERT_TRUE(checkNormalMap(profiled, r).ok());
    EXPECT_EQ(r.colourTags, (std::vector<std::string>{"iCCP", "cHRM"}));
    EXPECT_TRUE(r.problems.empty());

    // A V5 header naming sRGB as its colour space.
    BmpFixture bmp;
    bmp.biSize = 124;
    bmp.width = 2;
    bmp.height = 1;
    bmp.headerMasks = {0, 0, 0, 0, 0x73524742};
    bmp.pixelData = storeRows24({{{128, 128, 255}, {128, 128, 255}}});
    const std::string bmpPath = dir.file("tagged.bmp");
    writeFile(bmpPath, bmp.build());
    ASSERT_TRUE(checkNormalMap(bmpPath, r).ok());
    EXPECT_EQ(r.colourTags, (std::vector<std::string>{"LCS_sRGB"}));
    EXPECT_EQ(r.kind, PictureKind::kNormalMap);
    EXPECT_FALSE(r.problems.empty());
}

TEST(CheckFiles, AFileThatCannotBeRead) {
    TempDir dir;
    CheckReport r;
    const Status missing = checkNormalMap(dir.file("missing.png"), r);
    EXPECT_EQ(missing.kind, ErrorKind::kFile);
    EXPECT_NE(missing.message.find("missing.png"), std::string::npos);
    writeFile(dir.file("junk.png"), {'j', 'u', 'n', 'k'});
    EXPECT_EQ(checkNormalMap(dir.file("junk.png"), r).kind, ErrorKind::kFormat);
}

// --- Text ---------------------------------------------------------------------

std::string jsonString(const std::string& text) {
    std::string json;
    const Status status = quoteJson(text, json);
    EXPECT_TRUE(status.ok()) << status.message;
    return json;
}

std::string reportJson(const CheckReport& report) {
    std::string json;
    const Status status = formatCheckReport(report, CheckText::kJson, json);
    EXPECT_TRUE(status.ok()) << status.message;
    return json;
}

TEST(CheckText, JsonStringsAreEscaped) {
    EXPECT_EQ(jsonString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
    EXPECT_EQ(jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(jsonString("bad\xff\xc3"), "\"bad\\ufffd\\ufffd\"");
    // The text may be the string written.
    std::string same = "x\ty";
    ASSERT_TRUE(quoteJson(same, same).ok());
    EXPECT_EQ(same, "\"x\\ty\"");
}

TEST(CheckText, JsonHasEveryFieldOnOneLine) {
    CheckReport r = checked(scaled(toolMap(Shape::kBumps, SlopeKernel::kCentral, true, 8, 2), 0.85));
    r.file = "odd \"name\".png";
    r.colourTags = {"sRGB"};
    const std::string json = reportJson(r);
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    for (const char* field :
         {"\"file\":\"odd \\\"name\\\".png\"", "\"kind\":\"normal map\"", "\"y\":\"down\"", "\"y_confidence\":",
          "\"mean_length\":0.84", "\"off_unit\":1.0000", "\"negative_z\":0.0000", "\"tiles\":true",
          "\"colour_tags\":[\"sRGB\"]", "\"terraced\":false", "\"problems\":[\"the vectors are not unit length"})
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
}

// --- The command ----------------------------------------------------------------

TEST(CheckCommand, ExitStatusesAndOutput) {
    TempDir dir;
    const std::string good = dir.file("good.png"), scaledMap = dir.file("scaled.png"), missing = dir.file("none.png");
    writeFile(good, pngOf(toolMap(Shape::kBumps, SlopeKernel::kSobel, true, 8, 2)));
    writeFile(scaledMap, pngOf(scaled(toolMap(Shape::kBumps, SlopeKernel::kSobel, false, 8, 2), 0.85)));

    RunResult run = runBumpnormBinary({"--check", good});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("normal map"), std::string::npos);
    EXPECT_NE(run.out.find("y down"), std::string::npos);
    EXPECT_EQ(run.err, "");

    run = runBumpnormBinary({"--json", good, "--check", scaledMap});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    EXPECT_EQ(run.out.rfind("{\"file\":", 0), 0u);
    EXPECT_NE(run.out.find("unit length"), std::string::npos);

    run = runBumpnormBinary({"--check", good, missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "bumpnorm: cannot read '" + missing + "': " +
                           run.err.substr(run.err.find("': ") + 3));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--check"}, {"--check", "--json"}, {"--check", "--kernel", "sobel", good},
          {"--check=yes", good}, {"--json=1", "--check", good}}) {
        run = runBumpnormBinary(words);
        EXPECT_EQ(run.status, 2) << words.back();
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(CheckCommand, HelpKeepsTheUsageLineFirst) {
    const RunResult help = runBumpnormBinary({"--help"});
    EXPECT_EQ(help.out.rfind("Usage: [heightmap file] [bumpiness level] [output file]\n", 0), 0u);
    // Among the forms listed below it, before the first blank line.
    const std::string forms = help.out.substr(0, help.out.find("\n\n") + 1);
    EXPECT_NE(forms.find("\n       bumpnorm --check [--json] FILE...\n"), std::string::npos) << forms;
    EXPECT_EQ(runBumpnormBinary({}).out, "Usage: [heightmap file] [bumpiness level] [output file]\n");
}

}  // namespace
}  // namespace bumpnorm::testing
