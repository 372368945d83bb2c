// Hostile heightmaps and failing outputs, through the built binary: every
// failure is exit status 1 with one line on standard error, no output file
// left behind and the heightmap untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "BmpFixtures.h"
#include "TestSupport.h"

namespace bumpnorm::testing {
namespace {

Bytes smallHeightmap() {
    BmpFixture f;
    f.bitCount = 8;
    f.width = 5;
    f.height = 3;
    f.palette = greyPalette(16);
    f.clrUsed = 16;
    f.pixelData = storeRows8({{0, 3, 6, 9, 12}, {15, 1, 2, 3, 4}, {5, 5, 5, 5, 5}});
    return f.build();
}

bool isOneLine(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

void expectCleanFailure(const RunResult& run, const std::string& output, const std::string& what) {
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_TRUE(isOneLine(run.err)) << what << ": '" << run.err << "'";
    EXPECT_EQ(run.out, "") << what;
    EXPECT_FALSE(fs::exists(output)) << what;
}

TEST(Faults, HeightmapsThatAreNotRegularFiles) {
    TempDir dir;
    const std::string output = dir.file("out.bmp");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    writeFile(dir.file("empty.bmp"), {});
    struct Case {
        std::string path, reason;
    };
    for (const Case& c : {Case{dir.path().string(), "is a directory"}, Case{dir.file("fifo"), "not a regular file"},
                          Case{dir.file("empty.bmp"), "not a BMP or PNG file"}}) {
        const RunResult run = runBumpnormBinary({c.path, "1", output});
        expectCleanFailure(run, output, c.path);
        EXPECT_EQ(run.err, "bumpnorm: cannot read heightmap '" + c.path + "': " + c.reason + "\n");
    }
}

TEST(Faults, HeightmapTruncatedAtEveryOffset) {
    TempDir dir;
    const Bytes whole = smallHeightmap();
    const std::string input = dir.file("cut.bmp"), output = dir.file("out.bmp");
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        writeFile(input, cut);
        const RunResult run = runBumpnormBinary({input, "1", output});
        if (run.status == 0) {
            EXPECT_TRUE(fs::exists(output)) << size;  // only the last row's filler was cut
            fs::remove(output);
        } else {
            expectCleanFailure(run, output, "cut at " + std::to_string(size));
        }
        EXPECT_EQ(readFile(input), cut);
    }
}

TEST(Faults, OutputsThatCannotBeWritten) {
    TempDir dir;
    const std::string input = dir.file("height.bmp");
    writeFile(input, smallHeightmap());
    const RunResult full = runBumpnormBinary({input, "1", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "bumpnorm: cannot write '/dev/full': No space left on device\n");
    const std::string missing = dir.file("missing/out.bmp");
    expectCleanFailure(runBumpnormBinary({input, "1", missing}), missing, "missing directory");
    EXPECT_EQ(readFile(input), smallHeightmap());

    if (::geteuid() == 0) {
        std::cout << "[ skipped  ] output into a read-only directory: running as root, which may write anywhere\n";
        return;
    }
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string denied = (locked / "out.bmp").string();
    const RunResult run = runBumpnormBinary({input, "1", denied});
    expectCleanFailure(run, denied, "read-only directory");
    EXPECT_EQ(run.err, "bumpnorm: cannot write '" + denied + "': Permission denied\n");
}

TEST(Faults, ManyRunsAtOnceOnOneHeightmap) {
    TempDir dir;
    const std::string input = dir.file("height.bmp");
    writeFile(input, smallHeightmap());
    constexpr int kRuns = 100;
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] {
            return runBumpnormBinary({input, "1.5", dir.file("out" + std::to_string(i) + ".bmp")});
        }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get().status, 0);
    const Bytes first = readFile(dir.file("out0.bmp"));
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < kRuns; ++i) EXPECT_EQ(readFile(dir.file("out" + std::to_string(i) + ".bmp")), first) << i;
    EXPECT_EQ(readFile(input), smallHeightmap());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Faults, RunningOutOfMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer: skipped";
    // A few bytes of RLE data may describe a large picture: 12000 x 12000 is
    // 432 MB of pixels per record, more than the 256 MB address space allowed here.
    BmpFixture f;
    f.bitCount = 8;
    f.compression = 1;
    f.width = f.height = 12000;
    f.palette = greyPalette(2);
    f.pixelData = {0, 1};
    TempDir dir;
    const std::string input = dir.file("big.bmp"), output = dir.file("out.bmp");
    writeFile(input, f.build());
    const RunResult run =
        runProgram({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", BUMPNORM_BINARY, input, "1", output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "bumpnorm: not enough memory for a 12000 x 12000 picture\n");
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace bumpnorm::testing
