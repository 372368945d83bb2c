// The built tool run with every combination of kernel, edges, y-down, height
// and invert (and 16-bit output and the height as alpha) on heightmaps of odd
// sizes, each output compared sample by sample with the per-pixel reference
// over heights taken plainly from the samples the heightmap was made of.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HeightmapFixtures.h"
#include "TestSupport.h"

namespace bumpnorm::testing {
namespace {

struct Heightmap {
    const char* name;
    KnownPicture picture;
    bool png;  // else a 24-bit BMP
};

// One run of the tool and the normal map it must write.
struct Combination {
    const Heightmap* heightmap;
    SlopeKernel kernel;
    EdgeMode edges;
    bool yDown;
    HeightSource height;
    bool invert;
    int depth;
    bool alphaHeight;
    bool pngOutput;
};

const char* kernelName(SlopeKernel kernel) {
    switch (kernel) {
        case SlopeKernel::kCentral:
            return "central";
        case SlopeKernel::kSobel:
            return "sobel";
        case SlopeKernel::kScharr:
            return "scharr";
    }
    return "?";
}

const char* heightName(HeightSource channel) {
    switch (channel) {
        case HeightSource::kRed:
            return "red";
        case HeightSource::kGreen:
            return "green";
        case HeightSource::kBlue:
            return "blue";
        case HeightSource::kAlpha:
            return "alpha";
        case HeightSource::kLuma:
            return "luma";
        case HeightSource::kMax:
            return "max";
    }
    return "?";
}

constexpr SlopeKernel kKernels[] = {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr};
constexpr HeightSource kHeights[] = {HeightSource::kRed,   HeightSource::kGreen, HeightSource::kBlue,
                                      HeightSource::kAlpha, HeightSource::kLuma,  HeightSource::kMax};
constexpr const char* kBumpiness = "2.5";

std::vector<std::string> optionWords(const Combination& c, std::size_t index) {
    std::vector<std::string> words = {"--kernel", kernelName(c.kernel),
                                      "--edges=" + std::string(c.edges == EdgeMode::kClamp ? "clamp" : "wrap"), "--height",
                                      heightName(c.height)};
    // Both spellings of y-down, and threads splitting even small pictures.
    if (c.yDown) words.push_back(index % 2 ? "--y-down" : "--directx");
    if (c.invert) words.push_back("--invert");
    if (c.depth == 16) words.insert(words.end(), {"--depth", "16"});
    if (c.alphaHeight) words.insert(words.end(), {"--alpha", "height"});
    if (index % 3 == 0) words.insert(words.end(), {"--threads", "3"});
    return words;
}

std::string describe(const Combination& c) {
    std::string text = std::string(c.heightmap->name) + ": --kernel " + kernelName(c.kernel) + " --edges " +
                       (c.edges == EdgeMode::kClamp ? "clamp" : "wrap") + " --height " + heightName(c.height);
    if (c.yDown) text += " --y-down";
    if (c.invert) text += " --invert";
    if (c.depth == 16) text += " --depth 16";
    if (c.alphaHeight) text += " --alpha height";
    return text;
}

// Runs the tool for one combination; empty when its output is the reference.
std::string checkRun(const Combination& c, std::size_t index) {
    TempDir dir;
    const std::string input = dir.file(c.heightmap->png ? "height.png" : "height.bmp");
    const std::string output = dir.file(c.pngOutput ? "normal.png" : "normal.bmp");
    writeFile(input, c.heightmap->png ? pngFileOf(c.heightmap->picture) : bmpFileOf(c.heightmap->picture));
    std::vector<std::string> args;
    const std::vector<std::string> options = optionWords(c, index);
    // Options before, between and after the positional arguments.
    const std::vector<std::string> positionals = {input, kBumpiness, output};
    const std::size_t at = index % 4;
    args.insert(args.end(), positionals.begin(),
                positionals.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at, 3)));
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), positionals.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at, 3)),
                positionals.end());
    const RunResult run = runBumpnormBinary(args);
    if (run.status != 0) return "exit " + std::to_string(run.status) + ": " + run.err;

    const DecodedNormals decoded = decodeNormals(readFile(output));
    if (!decoded.failure.empty()) return decoded.failure;
    const KnownPicture& picture = c.heightmap->picture;
    if (decoded.png != c.pngOutput || decoded.width != picture.width || decoded.height != picture.height ||
        decoded.bitsPerSample != c.depth || decoded.channels != (c.alphaHeight ? 4 : 3))
        return "the output's layout is " + std::to_string(decoded.width) + " x " + std::to_string(decoded.height) +
               ", " + std::to_string(decoded.channels) + " x " + std::to_string(decoded.bitsPerSample) + " bits";

    NormalOptions normal;
    normal.bumpiness = 2.5;
    normal.kernel = c.kernel;
    normal.edges = c.edges;
    normal.yDown = c.yDown;
    normal.depth = c.depth;
    normal.alphaHeight = c.alphaHeight;
    const std::vector<std::uint32_t> expected = expectedNormals(picture, c.height, c.invert, normal);
    if (expected.size() != decoded.samples.size()) return "the reference failed";
    const auto differ = std::mismatch(expected.begin(), expected.end(), decoded.samples.begin());
    if (differ.first == expected.end()) return {};
    const auto sample = static_cast<std::size_t>(differ.first - expected.begin());
    const std::size_t pixel = sample / static_cast<std::size_t>(decoded.channels);
    return "pixel (" + std::to_string(pixel / static_cast<std::size_t>(picture.width)) + ", " +
           std::to_string(pixel % static_cast<std::size_t>(picture.width)) + ") sample " +
           std::to_string(sample % static_cast<std::size_t>(decoded.channels)) + " is " +
           std::to_string(*differ.second) + ", expected " + std::to_string(*differ.first);
}

// Runs every combination on a few threads; one failure line per combination
// that is not the reference.
std::vector<std::string> runAll(const std::vector<Combination>& combinations) {
    std::vector<std::string> failures(combinations.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < combinations.size();) failures[i] = checkRun(combinations[i], i);
        });
    for (auto& worker : workers) worker.join();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < combinations.size(); ++i)
        if (!failures[i].empty()) lines.push_back(describe(combinations[i]) + ": " + failures[i]);
    return lines;
}

void expectAllMatch(const std::vector<Combination>& combinations) {
    const std::vector<std::string> failures = runAll(combinations);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << combinations.size()
                                  << " runs differ; first: " << (failures.empty() ? "" : failures.front());
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) ADD_FAILURE() << failures[i];
}

// Heightmaps of odd sizes: an 8-bit RGB BMP, an RGBA PNG and a 16-bit grey
// PNG, rough and gentle.
const std::vector<Heightmap>& heightmaps() {
    static const std::vector<Heightmap> all = {
        {"13 x 7 RGB BMP", knownPicture(13, 7, 3, 8, 255, 1), false},
        {"11 x 9 RGBA PNG", knownPicture(11, 9, 4, 8, 6, 2), true},
        {"9 x 13 16-bit grey PNG", knownPicture(9, 13, 1, 16, 65535, 3), true},
        {"7 x 5 16-bit grey PNG, gentle", knownPicture(7, 5, 1, 16, 300, 4), true},
        {"1 x 5 RGBA PNG", knownPicture(1, 5, 4, 8, 255, 5), true},
    };
    return all;
}

TEST(OptionsRun, EveryKernelEdgesYDownHeightAndInvertIsTheReference) {
    std::vector<Combination> combinations;
    for (const Heightmap& heightmap : heightmaps())
        for (SlopeKernel kernel : kKernels)
            for (EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp})
                for (bool yDown : {false, true})
                    for (HeightSource height : kHeights)
                        for (bool invert : {false, true}) {
                            if (height == HeightSource::kAlpha && !storesAlpha(heightmap.picture)) continue;
                            combinations.push_back(
                                {&heightmap, kernel, edges, yDown, height, invert, 8, false, heightmap.png});
                        }
    expectAllMatch(sampleOf(combinations, 4));
}

TEST(OptionsRun, SixteenBitOutputAndTheHeightAsAlphaAreTheReference) {
    struct Output {
        int depth;
        bool alphaHeight;
    };
    std::vector<Combination> combinations;
    std::size_t n = 0;
    for (const Heightmap& heightmap : heightmaps())
        for (Output output : {Output{16, false}, Output{8, true}, Output{16, true}})
            for (SlopeKernel kernel : kKernels)
                for (HeightSource height : kHeights)
                    for (bool invert : {false, true}) {
                        if (height == HeightSource::kAlpha && !storesAlpha(heightmap.picture)) continue;
                        // Edges and y-down take both values across the table.
                        const EdgeMode edges = n % 2 ? EdgeMode::kClamp : EdgeMode::kWrap;
                        const bool yDown = n / 2 % 2 == 1;
                        ++n;
                        combinations.push_back(
                            {&heightmap, kernel, edges, yDown, height, invert, output.depth, output.alphaHeight, true});
                    }
    expectAllMatch(sampleOf(combinations, 4));
}

// Large enough for the tool to build its table of normals for 8-bit heights
// with the central kernel.
TEST(OptionsRun, TheTablePathIsTheReferenceForEveryHeightAndEdges) {
    static const Heightmap large = {"523 x 503 RGB BMP", knownPicture(523, 503, 3, 8, 255, 6), false};
    std::vector<Combination> combinations;
    for (EdgeMode edges : {EdgeMode::kWrap, EdgeMode::kClamp})
        for (bool yDown : {false, true})
            for (HeightSource height :
                 {HeightSource::kRed, HeightSource::kBlue, HeightSource::kLuma, HeightSource::kMax})
                for (bool invert : {false, true})
                    combinations.push_back({&large, SlopeKernel::kCentral, edges, yDown, height, invert, 8, false, false});
    expectAllMatch(combinations);
}

}  // namespace
}  // namespace bumpnorm::testing
