// Runs the built bumpnorm binary the way users and scripts do.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "BmpFixtures.h"
#include "TestSupport.h"
#include "cli/Bumpiness.h"
#include "cli/Driver.h"
#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm::testing {
namespace {

const std::string kUsage = "Usage: [heightmap file] [bumpiness level] [output file]\n";

// A 5 x 3 24-bit heightmap with varied heights in red.
Bytes sampleHeightmap() {
    std::vector<std::vector<Rgb>> rows;
    for (int r = 0; r < 3; ++r) {
        rows.emplace_back();
        for (int c = 0; c < 5; ++c) rows.back().push_back({std::uint8_t(r * 70 + c * c * 9), std::uint8_t(c), 9});
    }
    BmpFixture f;
    f.width = 5;
    f.height = 3;
    f.pixelData = storeRows24(rows);
    return f.build();
}

// What the tool must write for a heightmap file and bumpiness.
Bytes expectedOutput(const Bytes& heightmapFile, double bumpiness) {
    Image heightmap, normalMap;
    Error error;
    EXPECT_TRUE(decodeBmp(heightmapFile.data(), heightmapFile.size(), heightmap, error)) << error.message;
    EXPECT_TRUE(generateNormalMapReference(heightmap, bumpiness, normalMap));
    return encodeBmp(normalMap);
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = dir_.file("height.bmp");
        output_ = dir_.file("normal.bmp");
        writeFile(input_, sampleHeightmap());
    }
    // A run that must fail: its status, its one line of complaint, and no output file.
    void expectFailure(const std::vector<std::string>& args, int status, const std::string& errLine,
                       const std::string& outputPath) {
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, status);
        EXPECT_EQ(run.err, errLine + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(outputPath)) << outputPath;
        EXPECT_EQ(readFile(input_), sampleHeightmap()) << "the heightmap must be left as it was";
    }
    TempDir dir_;
    std::string input_, output_;
};

TEST_F(Cli, PrintsTheUsageLineWhenArgumentsAreMissing) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {input_}, {input_, "1"}}) {
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()) || !fs::exists(output_));
}

TEST_F(Cli, WritesTheNormalMapAndIgnoresExtraArguments) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"x", "-y"}}) {
        std::vector<std::string> args = {input_, "2.5", output_};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readFile(output_), expectedOutput(sampleHeightmap(), 2.5));
        fs::remove(output_);
    }
}

TEST_F(Cli, ReadsBumpinessAsAWholeNumber) {
    struct Case {
        std::string text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{"1", 1}, Case{" -2 ", -2}, Case{"+0.5", 0.5}, Case{"1e39", 1e39}, Case{"3.4E38", 3.4e38},
                          Case{"inf", inf}, Case{"-Infinity", -inf}, Case{".25\n", 0.25}, Case{"0x1p-2", 0.25}}) {
        const RunResult run = runBumpnormBinary({input_, c.text, output_});
        EXPECT_EQ(run.status, 0) << "'" << c.text << "': " << run.err;
        EXPECT_EQ(readFile(output_), expectedOutput(sampleHeightmap(), c.value)) << "'" << c.text << "'";
        fs::remove(output_);
    }
    const RunResult nan = runBumpnormBinary({input_, "nan", output_});
    EXPECT_EQ(nan.status, 0);
    EXPECT_EQ(readFile(output_), expectedOutput(sampleHeightmap(), std::nan("")));
    fs::remove(output_);

    for (const std::string text : {"abc", "", " ", "1.5x", "1,5", "--", "1 2", "0x"}) {
        // After "--" every word is positional, "--" itself included.
        expectFailure({"--", input_, text, output_}, 2, "bumpnorm: bumpiness level '" + text + "' is not a number",
                      output_);
    }
}

TEST(ParseBumpiness, ReadsEveryFormOfNumberToTheSameDouble) {
    // Both builds convert as the GNU C library does, correctly rounded: the
    // expected values are the compiler's own readings of the same literals.
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1", 1.0},
        {" 1.5 ", 1.5},
        {"0.1", 0.1},
        {"-0", -0.0},
        {"1e39", 1e39},
        {"1e-400", 0.0},
        {"1e400", HUGE_VAL},
        {"4.9406564584124654e-324", 0x1p-1074},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
        {"9007199254740993", 9007199254740992.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"0x1p-3", 0.125},
        {"-0x1.8P1", -3.0},
        {"0x.8", 0.5},
        {"0x1.fffffffffffff8p0", 2.0},
        {"inf", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},
    };
    for (const auto& c : cases) {
        const std::optional<double> parsed = parseBumpiness(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        std::uint64_t got = 0, expected = 0;
        std::memcpy(&got, &*parsed, sizeof got);
        std::memcpy(&expected, &c.value, sizeof expected);
        EXPECT_EQ(got, expected) << c.text;
    }
    for (const char* text : {"nan", "NAN", "-nan", "nan(123)"}) {
        const std::optional<double> parsed = parseBumpiness(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(std::isnan(*parsed)) << text;
        EXPECT_EQ(std::signbit(*parsed), text[0] == '-') << text;
    }
}

TEST(ParseBumpiness, IgnoresTheEnvironmentsLocale) {
    // The tool never adopts the environment's locale, and the parser holds to
    // the C locale's decimal point even if the process has another one.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed: skipped (make deps generates de_DE.UTF-8)";
    EXPECT_EQ(parseBumpiness("0.5"), 0.5);
    EXPECT_EQ(parseBumpiness("0,5"), std::nullopt);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FailureLine, AddsTheOptionThatMendsAFailureAndTheHelpForOptions) {
    const std::string noAlpha = "cannot read heightmap 'a.png': the picture stores no alpha to take the height from";
    const std::string noSquare = "cannot read heightmap 't.raw': a RAW file of 1001 bytes is no square of 16-bit samples";
    const std::string bc5 = "BC5 holds no height alpha: ask for no compression";
    const std::string help = " (see bumpnorm --help)";
    const struct {
        ErrorKind kind;
        ErrorCode code;
        std::string message;
        std::string line;
    } cases[] = {
        {ErrorKind::kFormat, ErrorCode::kNoAlpha, noAlpha, noAlpha + " (--height alpha)"},
        {ErrorKind::kFormat, ErrorCode::kRawShapeUnknown, noSquare, noSquare + " (give its shape with --raw-size WxH)"},
        {ErrorKind::kFormat, ErrorCode::kDamaged, noSquare, noSquare},
        {ErrorKind::kOptions, ErrorCode::kCompressionCannotHold, bc5, bc5 + " (--compression none)" + help},
        // A batch names the output after the words.
        {ErrorKind::kOptions, ErrorCode::kCompressionCannotHold, bc5 + " ('o/a_normal.dds')",
         bc5 + " (--compression none) ('o/a_normal.dds')" + help},
        {ErrorKind::kOptions, ErrorCode::kBadArgument, "no input: a batch needs heightmaps or folders",
         "no input: a batch needs heightmaps or folders" + help},
        {ErrorKind::kOptions, ErrorCode::kNone, "mips need a DDS or KTX2 output", "mips need a DDS or KTX2 output" + help},
        {ErrorKind::kFile, ErrorCode::kFileNotFound, "cannot read heightmap 'x.png': no such file",
         "cannot read heightmap 'x.png': no such file"},
        {ErrorKind::kOutOfMemory, ErrorCode::kOutOfMemory, "out of memory", "out of memory"},
    };
    for (const auto& c : cases) {
        Status status;
        status.kind = c.kind;
        status.code = c.code;
        status.message = c.message;
        EXPECT_EQ(failureLine(status), c.line) << errorCodeName(c.code) << ": " << c.message;
    }
}

TEST_F(Cli, RefusesHeightmapsItCannotRead) {
    const std::string text = dir_.file("notes.txt"), truncated = dir_.file("cut.bmp"), deep = dir_.file("deep.bmp"),
                      jpeg = dir_.file("jpeg.bmp"), rle24 = dir_.file("rle24.bmp");
    writeFile(text, {'h', 'i', '\n'});
    Bytes cut = sampleHeightmap();
    cut.resize(cut.size() - 10);
    writeFile(truncated, cut);
    BmpFixture f;
    f.bitCount = 64;
    f.pixelData = Bytes(8, 0);
    writeFile(deep, f.build());
    f.bitCount = 24;
    f.compression = 4;
    writeFile(jpeg, f.build());
    struct Case {
        std::string path, reason;
    };
    for (const Case& c : {Case{dir_.file("missing.bmp"), "no such file"}, Case{text, "a text file; bumpnorm reads BMP, PNG, JPEG, TIFF, EXR, RAW and TGA heightmaps"},
                          Case{truncated, "truncated: the file ends inside the pixel data"},
                          Case{deep, "unsupported bit depth 64"}, Case{jpeg, "embedded JPEG data is not supported"}}) {
        expectFailure({c.path, "1", output_}, 1, "bumpnorm: cannot read heightmap '" + c.path + "': " + c.reason,
                      output_);
    }
}

TEST_F(Cli, ReportsOutputsItCannotWrite) {
    if (!kWindows) {
        expectFailure({input_, "1", "/dev/full"}, 1, "bumpnorm: cannot write '/dev/full': No space left on device",
                      output_);
        EXPECT_TRUE(fs::exists("/dev/full"));
    }
    const std::string nowhere = dir_.file("no/such/dir/out.bmp");
    expectFailure({input_, "1", nowhere}, 1, "bumpnorm: cannot write '" + nowhere + "': No such file or directory",
                  nowhere);
    expectFailure({input_, "1", dir_.path().string()}, 1,
                  "bumpnorm: cannot write '" + dir_.path().string() + "': Is a directory", output_);

    const std::string null = kWindows ? "NUL" : "/dev/null";
    const RunResult devNull = runBumpnormBinary({input_, "1", null});
    EXPECT_EQ(devNull.status, 0) << devNull.err;
    if (!kWindows) {
        EXPECT_TRUE(fs::exists(null));
    }
}

TEST_F(Cli, KeepsThePreviousOutputWhenAWriteFails) {
    BUMPNORM_SKIP_ON_WINDOWS("a file size limit set by the shell");
    // A file size limit of one block makes the write fail part-way through,
    // as a full disk would.
    std::vector<std::vector<Rgb>> rows(64, std::vector<Rgb>(64, Rgb{1, 2, 3}));
    BmpFixture big;
    big.width = big.height = 64;
    big.pixelData = storeRows24(rows);
    writeFile(input_, big.build());
    writeFile(output_, {'o', 'l', 'd'});
    const RunResult run =
        runProgram({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", BUMPNORM_BINARY, input_, "1", output_});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "bumpnorm: cannot write '" + output_ + "': File too large\n");
    EXPECT_EQ(readFile(output_), (Bytes{'o', 'l', 'd'}));
}

TEST_F(Cli, MayOverwriteItsOwnHeightmap) {
    const Bytes expected = expectedOutput(sampleHeightmap(), 1);
    const RunResult run = runBumpnormBinary({input_, "1", input_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(input_), expected);
}

}  // namespace
}  // namespace bumpnorm::testing

namespace bumpnorm::testing {
namespace {

TEST_F(Cli, AnswersHelpAndVersion) {
    for (const std::string option : {"--help", "-h"}) {
        const RunResult run = runBumpnormBinary({option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(kUsage, 0), 0u) << "help starts with the usage line";
        EXPECT_NE(run.out.find("Exit status"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    const RunResult version = runBumpnormBinary({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("bumpnorm ") + BUMPNORM_VERSION + "\n");
}

TEST_F(Cli, RefusesUnknownOptionsAndEndsOptionsAtDoubleDash) {
    const RunResult unknown = runBumpnormBinary({"--frobnicate", "1", output_});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "bumpnorm: unknown option '--frobnicate' (see bumpnorm --help)\n");
    EXPECT_EQ(unknown.out, "");
    EXPECT_FALSE(fs::exists(output_));

    const std::string dashed = dir_.file("--x.bmp");
    writeFile(dashed, sampleHeightmap());
    const RunResult afterDashes = runBumpnormBinary({"--", dashed, "-1", output_});
    EXPECT_EQ(afterDashes.status, 0) << afterDashes.err;
    EXPECT_EQ(readFile(output_), expectedOutput(sampleHeightmap(), -1));
    const RunResult tooFew = runBumpnormBinary({"--", dashed, "1"});
    EXPECT_EQ(tooFew.status, 2);
    EXPECT_EQ(tooFew.out, kUsage);
}

TEST(Install, PutsTheBinaryAndManualPageInPlace) {
    BUMPNORM_SKIP_ON_WINDOWS("the installed tree is the Linux one; Windows has its zip");
    TempDir prefix;
    const RunResult install =
        runProgram({BUMPNORM_CMAKE, "--install", BUMPNORM_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/man/man1/bumpnorm.1"));
    const RunResult version = runProgram({(prefix.path() / "bin/bumpnorm").string(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("bumpnorm ") + BUMPNORM_VERSION + "\n");
}

}  // namespace
}  // namespace bumpnorm::testing
