// Behaviours of the Windows build that Linux has no counterpart for: binary
// standard output, wide file names, outputs other processes hold open,
// read-only outputs, and the console handler's cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "TestSupport.h"
#include "platform/InterruptCleanup.h"

namespace bumpnorm::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A heightmap and the normal map the tool writes for it, by file name.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = dir_.file("height.bmp");
        std::vector<std::vector<Rgb>> rows(9, std::vector<Rgb>(13));
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < rows[r].size(); ++c)
                rows[r][c] = Rgb{static_cast<std::uint8_t>(r * 29 + c * 7), 0, 0};
        BmpFixture f;
        f.width = 13;
        f.height = 9;
        f.pixelData = storeRows24(rows);
        writeFile(input_, f.build());
        const RunResult run = runBumpnormBinary({input_, "2", dir_.file("expected.bmp")});
        ASSERT_EQ(run.status, 0) << run.err;
        expected_ = readFile(dir_.file("expected.bmp"));
        ASSERT_FALSE(expected_.empty());
    }

    // The names in the directory other than the ones given.
    std::vector<std::string> strayFiles(const std::vector<std::string>& known) const {
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().u8string();
            if (std::find(known.begin(), known.end(), name) == known.end()) stray.push_back(name);
        }
        return stray;
    }

    TempDir dir_;
    std::string input_;
    Bytes expected_;
};

TEST_F(Windows, StandardOutputCarriesTheBytesUnchanged) {
    // A BMP holds bytes 10 and 13 in its header and pixels; text mode would
    // put a CR before every LF.
    const RunResult piped = runBumpnormBinary({input_, "2", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected_);
    const RunResult help = runBumpnormBinary({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find('\r'), std::string::npos);
}

TEST_F(Windows, ReadsAndWritesFilesWithWideNames) {
    const std::string input = dir_.file("h\xC3\xB6he-\xE5\x9C\xB0\xE5\xBD\xA2.bmp");  // höhe-地形.bmp
    const std::string output = dir_.file("normal-\xE5\x9C\xB0\xE5\xBD\xA2.bmp");
    fs::copy_file(fs::u8path(input_), fs::u8path(input));
    const RunResult run = runBumpnormBinary({input, "2", output});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(output), expected_);
    EXPECT_TRUE(fs::exists(fs::u8path(output)));

    // Messages name the file as it was given, in UTF-8.
    const std::string missing = dir_.file("\xD0\xBD\xD0\xB5\xD1\x82.bmp");  // нет.bmp
    const RunResult refused = runBumpnormBinary({missing, "2", output});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "bumpnorm: cannot read heightmap '" + missing + "': no such file\n");
}

// Holds a file open, as another program would, for the object's lifetime.
class HeldOpen {
public:
    HeldOpen(const std::string& path, DWORD share)
        : handle_(CreateFileW(widePath(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST_F(Windows, OutputsThatOthersHoldOpenAreReplacedOrKept) {
    // A reader that lets others delete the file (as most tools that watch
    // files do) does not stop the replacement; one that does not is waited
    // for a moment, then the old output is kept and the run fails.
    const struct {
        const char* name;
        DWORD share;
        bool replaced;
    } cases[] = {
        {"shared for deletion", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"shared for reading only", FILE_SHARE_READ, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir_.file("held.bmp");
        writeFile(output, {'o', 'l', 'd'});
        RunResult run;
        {
            HeldOpen holder(output, c.share);
            ASSERT_TRUE(holder.open());
            run = runBumpnormBinary({input_, "2", output});
        }
        if (c.replaced) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(output), expected_);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "bumpnorm: cannot write '" + output + "': Permission denied\n");
            EXPECT_EQ(readFile(output), (Bytes{'o', 'l', 'd'}));
        }
        EXPECT_EQ(strayFiles({"height.bmp", "expected.bmp", "held.bmp"}), std::vector<std::string>{});
    }
}

TEST_F(Windows, ReadOnlyOutputsAreKept) {
    const std::string output = dir_.file("locked.bmp");
    writeFile(output, {'o', 'l', 'd'});
    ASSERT_TRUE(SetFileAttributesW(widePath(output).c_str(), FILE_ATTRIBUTE_READONLY));
    const RunResult run = runBumpnormBinary({input_, "2", output});
    SetFileAttributesW(widePath(output).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "bumpnorm: cannot write '" + output + "': Permission denied\n");
    EXPECT_EQ(readFile(output), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(strayFiles({"height.bmp", "expected.bmp", "locked.bmp"}), std::vector<std::string>{});
}

TEST_F(Windows, TheConsoleHandlersCleanupRemovesTheNamedFilesOnly) {
    // Wine delivers no Ctrl-C to a process without a console, so the handler's
    // work is run directly: it removes the files in the slots, even one still
    // open for writing, and nothing once a slot is emptied.
    const std::string temporary = dir_.file(".out.bmp.AbCdEf"), other = dir_.file(".other.bmp.GhIjKl");
    const HANDLE writing = CreateFileW(widePath(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);
    writeFile(other, {'o'});
    const int slot = removeOnInterrupt(temporary.c_str());
    const int otherSlot = removeOnInterrupt(other.c_str());
    ASSERT_GE(slot, 0);
    ASSERT_GE(otherSlot, 0);
    EXPECT_NE(slot, otherSlot);
    removeForInterrupt();
    CloseHandle(writing);
    EXPECT_FALSE(fs::exists(fs::u8path(temporary)));
    EXPECT_FALSE(fs::exists(fs::u8path(other)));
    forgetRemoveOnInterrupt(slot);
    forgetRemoveOnInterrupt(otherSlot);

    writeFile(temporary, {'k', 'e', 'p', 't'});
    removeForInterrupt();
    EXPECT_TRUE(fs::exists(fs::u8path(temporary)));
}

}  // namespace
}  // namespace bumpnorm::testing
