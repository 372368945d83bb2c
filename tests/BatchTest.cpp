// Batch runs (--output-dir) and physical units (--extent, --height-range),
// through the built binary: every batch output is compared with the single
// run of the same input, options and output name.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "HeightmapFixtures.h"
#include "JsonReader.h"
#include "TestSupport.h"
#include "common/Sha256.h"
#include "pipeline/Batch.h"

namespace bumpnorm::testing {
namespace {

// Every regular file under a folder, by path relative to it.
std::set<std::string> filesUnder(const fs::path& folder) {
    // A folder that doesn't exist gives the empty set, so a test can compare an output folder that
    // was not created with an empty list of outputs. Names come back with forward slashes and in
    // UTF-8 on each platform, which lets the expected names be written as "sub/c_normal.png"
    // everywhere.
    std::set<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).generic_u8string());
    return files;
}

// The lines of a program's text, each without its newline.
std::multiset<std::string> linesOf(const std::string& text) {
    // A multiset, because threads may report failures in any order while a line told twice must
    // still count twice.
    std::multiset<std::string> lines;
    std::size_t start = 0;
    // Each turn looks for the next newline from start, takes the text before it and goes on one
    // past it, so an empty line is kept as an empty string.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(text.substr(start, end - start));
    // Text after the last newline gets a mark that no expected line has, so an unfinished last
    // line fails the comparison: "a\nb" gives "a" and "b (no newline)", while "a\nb\n" gives "a"
    // and "b".
    if (start < text.size()) lines.insert(text.substr(start) + " (no newline)");
    return lines;
}

// The first list is taken by value and grown, so the caller's list stays as it was and one base
// command can serve several runs. Order is kept, which matters because an option's value has to
// follow it.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The seed tells pictures of the same size apart, so a test that compares bytes can notice an
// output made from the wrong input.
Bytes pngPicture(int width, int height, int bits, unsigned seed) {
    return pngFileOf(knownPicture(width, height, 1, bits, 9, seed));
}

// Takes no depth, unlike pngPicture: the argument that carries the bits there is fixed at 8 here.
Bytes bmpPicture(int width, int height, unsigned seed) {
    return bmpFileOf(knownPicture(width, height, 3, 8, 9, seed));
}

// The bytes of the single run `bumpnorm OPTIONS INPUT BUMPINESS NAME`, with
// NAME in a folder of its own so that only its extension matters.
Bytes singleRun(const std::vector<std::string>& options, const std::string& input, const std::string& bumpiness,
                const std::string& outputName) {
    // The folder is removed when this function returns, so the bytes have to be read into the
    // result before that.
    TempDir scratch;
    const std::string output = scratch.file(outputName);
    // The options come first, then the three positional arguments. The batch tests pass the same
    // bumpiness through --bumpiness, so comparing the two also shows that both ways of giving it
    // lead to the same bytes.
    const RunResult run = runBumpnormBinary(concat(options, {input, bumpiness, output}));
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and can't
    // be used in a function that returns one. After a failed run the read still takes place.
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(output);
}

// Writes a double so that reading the text gives the same double again: 17 significant digits are
// enough for each finite value. The tests of units need this, because a bumpiness off by its last
// bit could round a normal differently. The longest such text has about 24 characters, well within
// the buffer.
std::string exact(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A tree of heightmaps in both formats and every case of extension, with
// files that are not heightmaps beside them.
struct Tree {
    // Has to stay the first member: members are initialised in the order they are declared, and
    // both paths below are built from this folder. The output folder is only named here and not
    // created, which leaves making it to the run.
    TempDir dir;
    fs::path root = dir.path() / "textures";
    fs::path out = dir.path() / "normals";

    Tree() {
        fs::create_directories(root / "sub" / "deeper");
        writeFile((root / "a.png").string(), pngPicture(7, 5, 8, 1));
        writeFile((root / "B.BMP").string(), bmpPicture(6, 4, 2));
        // Two bytes under an extension that is no picture's. A walk that took every file would
        // report a failure here, and the tests that expect status 0 and an empty standard error
        // would notice.
        writeFile((root / "notes.txt").string(), {'h', 'i'});
        writeFile((root / "sub" / "c.png").string(), pngPicture(9, 3, 16, 3));
        writeFile((root / "sub" / "e.Png").string(), pngPicture(4, 4, 8, 4));
        writeFile((root / "sub" / "deeper" / "d.bmp").string(), bmpPicture(3, 8, 5));
    }
    std::string in(const std::string& relative) const { return (root / relative).string(); }
};

// Runs a batch over a new tree for each case and checks three things: the run is silent and
// succeeds, the output folder holds the expected names and no others, and each output has the
// bytes that singleRun gets from the same input.
TEST(Batch, EqualsSingleRunsFileForFile) {
    struct Case {
        std::vector<std::string> options;  // for the batch and the single runs
        bool recursive;
        std::map<std::string, std::string> outputs;  // output (under DIR) -> input (under the root)
    };
    // The names follow two rules. The stem keeps its case while the extension is written in lower
    // case, so "B.BMP" gives "B_normal.bmp" and "e.Png" gives "e_normal.png". With --format the
    // extension is that of the format, so "B.BMP" gives "B_normal.png". The first case has no
    // --recursive and therefore expects nothing from "sub".
    const std::vector<Case> cases = {
        {{}, false, {{"a_normal.png", "a.png"}, {"B_normal.bmp", "B.BMP"}}},
        {{"--kernel", "sobel", "--y-down", "--edges", "clamp"},
         true,
         {{"a_normal.png", "a.png"},
          {"B_normal.bmp", "B.BMP"},
          {"sub/c_normal.png", "sub/c.png"},
          {"sub/e_normal.png", "sub/e.Png"},
          {"sub/deeper/d_normal.bmp", "sub/deeper/d.bmp"}}},
        {{"--format", "png", "--depth", "16", "--threads", "3"},
         true,
         {{"a_normal.png", "a.png"},
          {"B_normal.png", "B.BMP"},
          {"sub/c_normal.png", "sub/c.png"},
          {"sub/e_normal.png", "sub/e.Png"},
          {"sub/deeper/d_normal.png", "sub/deeper/d.bmp"}}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so outputs of the case before can't stand in for ones that this
        // run failed to write.
        Tree tree;
        std::vector<std::string> args = concat(c.options, {"--output-dir", tree.out.string(), "--bumpiness", "1.5"});
        if (c.recursive) args.push_back("--recursive");
        args.push_back(tree.root.string());
        const RunResult run = runBumpnormBinary(args);
        const std::string context = "options" + [&] {
            std::string words;
            for (const std::string& w : c.options) words += " " + w;
            return words;
        }();
        EXPECT_EQ(run.status, 0) << context << ": " << run.err;
        EXPECT_EQ(run.err, "") << context;
        // Off a terminal a batch without failures prints nothing at all, not even its count.
        EXPECT_EQ(run.out, "") << context;
        std::set<std::string> expected;
        for (const auto& [output, input] : c.outputs) expected.insert(output);
        EXPECT_EQ(filesUnder(tree.out), expected) << context;
        for (const auto& [output, input] : c.outputs) {
            // Only the file name goes to singleRun, which writes into a folder of its own where
            // "sub/deeper" does not exist. The extension in the name is what selects the format
            // there.
            const std::string name = fs::path(output).filename().string();
            EXPECT_EQ(readFile((tree.out / output).string()), singleRun(c.options, tree.in(input), "1.5", name))
                << context << ": " << output;
        }
    }
}

// Four inputs, two of each kind: the folder holds a.png and c.bmp, which convert, and the cut
// b.png, which does not, and a fourth path names a file that does not exist. The run has to end
// with status 1 and still write both good outputs.
TEST(Batch, AFailingInputLeavesTheOthersConverted) {
    TempDir dir;
    const fs::path root = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(root);
    writeFile((root / "a.png").string(), pngPicture(5, 5, 8, 1));
    Bytes broken = pngPicture(5, 5, 8, 2);
    // Half of the file keeps the start of a PNG, so the input looks like a heightmap and fails
    // while it is being decoded.
    broken.resize(broken.size() / 2);
    writeFile((root / "b.png").string(), broken);
    writeFile((root / "c.bmp").string(), bmpPicture(4, 3, 3));
    const std::string missing = (dir.path() / "missing.png").string();
    const RunResult run = runBumpnormBinary({"--output-dir", out.string(), "--bumpiness", "2", root.string(), missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line per failed input, in any order, then the count.
    const std::string count = "bumpnorm: converted 2 of 4 heightmaps, 2 failed\n";
    // Stops the test when the text is shorter than the count line. Otherwise the unsigned
    // subtraction below would wrap to a huge position and substr would throw.
    ASSERT_GE(run.err.size(), count.size());
    EXPECT_EQ(run.err.substr(run.err.size() - count.size()), count) << run.err;
    const std::string lines = run.err.substr(0, run.err.size() - count.size());
    EXPECT_NE(lines.find("bumpnorm: cannot read heightmap '" + (root / "b.png").string() + "': "), std::string::npos)
        << run.err;
    EXPECT_NE(lines.find("bumpnorm: cannot read heightmap '" + missing + "': "), std::string::npos) << run.err;
    // Together with the two searches above this shows that the failures take one line each, with
    // no line about the inputs that converted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << run.err;
    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"a_normal.png", "c_normal.bmp"}));
    EXPECT_EQ(readFile((out / "a_normal.png").string()), singleRun({}, (root / "a.png").string(), "2", "a_normal.png"));
}

// The files a case puts in its folder "in", the outputs expected under "out"
// and the exit status with every line of standard error, in any order; a
// usage error (status 2) writes nothing, not even "out".
struct NamingCase {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> args;  // "<in>" and "<out>" stand for the folders
    // Paths below "out". It is left empty for usage errors, where the test checks that the folder
    // doesn't exist instead of comparing this list.
    std::set<std::string> outputs;
    int status;
    std::multiset<std::string> lines;  // without "bumpnorm: "
};

TEST(Batch, NamesOutputsFailsClashesAndRefusesUsageErrors) {
    // Three different pictures. Where a case needs two files with the same content it uses png
    // twice, so the clash comes from the names and not from the bytes.
    const Bytes png = pngPicture(4, 4, 8, 7), bmp = bmpPicture(4, 4, 8), other = pngPicture(5, 3, 8, 9);
    const std::string help = " (see bumpnorm --help)";
    // Several cases fix when a file counts as an earlier output and is left out: its name is a
    // heightmap's stem plus the current suffix, its extension is one that batches write, and that
    // heightmap lies beside it. So a.png with a_normal.png gives one output. a_normal.jpg,
    // b_normal.png without its b, or a_normal.png under --suffix -n are inputs like others, and
    // the last gives "a_normal-n.png". A clash fails every input that takes part in it and names
    // the others, and the remaining inputs convert.
    const std::vector<NamingCase> cases = {
        {"suffix", {{"a.png", png}}, {"--suffix", "-n", "<in>"}, {"a-n.png"}, 0, {}},
        {"empty suffix", {{"a.png", png}}, {"--suffix=", "<in>"}, {"a.png"}, 0, {}},
        {"format",
         {{"a.png", png}, {"b.bmp", bmp}},
         {"--format", "bmp", "<in>"},
         {"a_normal.bmp", "b_normal.bmp"},
         0,
         {}},
        {"extension's case", {{"A.PNG", png}, {"b.Bmp", bmp}}, {"<in>"}, {"A_normal.png", "b_normal.bmp"}, 0, {}},
        {"a named file of another extension is read by content",
         {{"h.height", png}},
         {"<in>/h.height"},
         {"h_normal.png"},
         0,
         {}},
        {"two inputs, one output: both fail, the rest converts",
         {{"a.png", png}, {"a.PNG", png}, {"b.png", other}},
         {"<in>"},
         {"b_normal.png"},
         1,
         {"cannot convert '<in>/a.PNG': its output '<out>/a_normal.png' would also be that of '<in>/a.png'" + help,
          "cannot convert '<in>/a.png': its output '<out>/a_normal.png' would also be that of '<in>/a.PNG'" + help,
          "converted 1 of 3 heightmaps, 2 failed"}},
        {"two inputs, one output by --format",
         {{"a.png", png}, {"a.bmp", bmp}},
         {"--format", "png", "<in>"},
         {},
         1,
         {"cannot convert '<in>/a.bmp': its output '<out>/a_normal.png' would also be that of '<in>/a.png'" + help,
          "cannot convert '<in>/a.png': its output '<out>/a_normal.png' would also be that of '<in>/a.bmp'" + help,
          "converted 0 of 2 heightmaps, 2 failed"}},
        {"three inputs, one output (read by content)",
         {{"a.png", png}, {"a.jpg", png}, {"a.tif", png}, {"b.bmp", bmp}},
         {"<in>"},
         {"b_normal.bmp"},
         1,
         {"cannot convert '<in>/a.jpg': its output '<out>/a_normal.png' would also be that of '<in>/a.png' and "
          "'<in>/a.tif'" +
              help,
          "cannot convert '<in>/a.png': its output '<out>/a_normal.png' would also be that of '<in>/a.jpg' and "
          "'<in>/a.tif'" +
              help,
          "cannot convert '<in>/a.tif': its output '<out>/a_normal.png' would also be that of '<in>/a.jpg' and "
          "'<in>/a.png'" +
              help,
          "converted 1 of 4 heightmaps, 3 failed"}},
        {"a file named as an output beside its heightmap is an earlier output",
         {{"a.png", png}, {"a_normal.png", other}, {"a_normal.bmp", bmp}},
         {"<in>"},
         {"a_normal.png"},
         0,
         {}},
        {"a name of another extension than those written is an input",
         {{"a.png", png}, {"a_normal.jpg", other}},
         {"<in>"},
         {"a_normal.png", "a_normal_normal.png"},
         0,
         {}},
        {"an output's name alone, away from the outputs, is an input",
         {{"b_normal.png", other}},
         {"<in>"},
         {"b_normal_normal.png"},
         0,
         {}},
        {"an output's name under another suffix is an input",
         {{"a.png", png}, {"a_normal.png", other}},
         {"--suffix", "-n", "<in>"},
         {"a-n.png", "a_normal-n.png"},
         0,
         {}},
        {"an output that is an input",
         {{"a.png", png}},
         {"--output-dir", "<in>", "--suffix", "", "<in>"},
         {},
         2,
         {"the output '<in>/a.png' of '<in>/a.png' is one of the inputs" + help}},
        {"16 bits into BMP",
         {{"a.bmp", bmp}},
         {"--depth", "16", "<in>"},
         {},
         2,
         {"a 16-bit normal map can only be written as PNG, and '<out>/a_normal.bmp' is written as BMP" + help}},
        {"no input", {}, {}, {}, 2, {"no input: a batch needs heightmaps or folders" + help}},
        {"standard input",
         {{"a.png", png}},
         {"<in>", "-"},
         {},
         2,
         {"standard input ('-') cannot be an input of a batch" + help}},
        {"a shard past the count",
         {{"a.png", png}},
         {"--shard", "3/2", "<in>"},
         {},
         2,
         {"invalid value '3/2' for --shard: I/N, whole numbers with 1 <= I <= N <= 4294967295" + help}},
        {"shard 0",
         {{"a.png", png}},
         {"--shard=0/2", "<in>"},
         {},
         2,
         {"invalid value '0/2' for --shard: I/N, whole numbers with 1 <= I <= N <= 4294967295" + help}},
        {"a shard without its count",
         {{"a.png", png}},
         {"--shard", "1", "<in>"},
         {},
         2,
         {"invalid value '1' for --shard: I/N, whole numbers with 1 <= I <= N <= 4294967295" + help}},
        {"an empty glob",
         {{"a.png", png}},
         {"--exclude=", "<in>"},
         {},
         2,
         {"invalid value '' for --exclude: a pattern of the inputs' paths below their folders" + help}},
    };
    for (const NamingCase& c : cases) {
        // The colon in the prefix matters: it picks the case with a.png and a.PNG, while "two
        // inputs, one output by --format" uses names that differ on each platform and still runs.
        if (kWindows && std::string(c.name).rfind("two inputs, one output:", 0) == 0) {
            std::cout << "[ skipped  ] " << c.name << ": names that differ only in case are one file on Windows\n";
            continue;
        }
        TempDir dir;
        const fs::path in = dir.path() / "in", out = dir.path() / "out";
        fs::create_directories(in);
        for (const auto& [name, bytes] : c.files) writeFile((in / name).string(), bytes);
        // Puts the real folders in place of the marks, in arguments and in expected lines alike.
        // Each search starts again from the beginning, so the loop ends only because the folders'
        // own paths do not contain a mark.
        auto substitute = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<in>", in.string()},
                                             std::pair<std::string, std::string>{"<out>", out.string()}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
            return text;
        };
        std::vector<std::string> args = {"--bumpiness", "1", "--threads", "2"};
        // A case may name its own output folder, as the one that writes into "<in>" does. The
        // default is added only when it doesn't, so the option is not given twice.
        if (std::find(c.args.begin(), c.args.end(), "--output-dir") == c.args.end())
            args = concat(args, {"--output-dir", out.string()});
        for (const std::string& arg : c.args) args.push_back(substitute(arg));
        // Taken before the run and compared after it, so that no case may leave a file among its
        // inputs. For the case whose output folder is "<in>" this is the check that counts, since
        // its "out" would not exist either way.
        const std::set<std::string> before = filesUnder(in);
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        // Windows names the files it finds with backslashes.
        auto forwardSlashes = [](std::string text) {
            // Applied to the expected lines as well as to the run's text, because the folders put
            // in by substitute have backslashes on Windows too.
            if (kWindows) std::replace(text.begin(), text.end(), '\\', '/');
            return text;
        };
        std::multiset<std::string> expected;
        for (const std::string& line : c.lines) expected.insert(forwardSlashes("bumpnorm: " + substitute(line)));
        EXPECT_EQ(linesOf(forwardSlashes(run.err)), expected) << c.name;
        if (c.status == 2) {
            // A usage error has to be found before the output folder is made, so the checks for
            // clashes with inputs, for depth and for the shard's value all have to come before the
            // first write.
            EXPECT_FALSE(fs::exists(out)) << c.name << ": nothing is written";
        } else {
            EXPECT_EQ(filesUnder(out), c.outputs) << c.name;
        }
        EXPECT_EQ(filesUnder(in), before) << c.name;
    }
}

// A folder that can't be listed counts as one failed input, and the walk goes on with the rest.
// Here a.png and B.BMP convert and "sub" fails, which gives "2 of 3", although three heightmaps
// lie in and below "sub".
TEST(Batch, AnUnreadableFolderIsOneFailureAndTheWalkGoesOn) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: folder permissions and setpriv";
#else
    Tree tree;
    const fs::path locked = tree.root / "sub";
    std::vector<std::string> command = {BUMPNORM_BINARY, "--output-dir",    tree.out.string(), "--bumpiness", "1",
                                        "--recursive",   tree.root.string()};
    if (::geteuid() == 0) {
        // Root reads any folder: the run is the unprivileged user's.
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root reads any folder, and setpriv is missing: skipped";
        // The other user has to create "normals" in this folder, so it needs write permission as
        // well as read. The tree's root below is only read, so others get no more than listing and
        // entering it.
        fs::permissions(tree.dir.path(), fs::perms::all);
        fs::permissions(tree.root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // setpriv goes in front of the whole command: it changes user and group, drops the extra
        // groups and then runs the program with the arguments that follow.
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Has to come after the tree is filled and just before the run, since an ordinary user
    // couldn't write into the folder once it is closed.
    fs::permissions(locked, fs::perms::none);
    const RunResult run = runProgram(command);
    // Opened again before any check, so that the folder can be listed and removed at the end
    // whatever the checks find.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "bumpnorm: cannot read folder '" + locked.string() + "': Permission denied\n" +
                           "bumpnorm: converted 2 of 3 heightmaps, 1 failed\n");
    EXPECT_EQ(filesUnder(tree.out), (std::set<std::string>{"a_normal.png", "B_normal.bmp"}));
#endif
}

// The same two files are reached through the folder twice, by name, through a "." in the path and
// through a link. The broken one shows whether they are told apart by file or by spelling: its
// failure must be told once, and the total must be 2.
TEST(Batch, ConvertsAFileReachedTwiceOnce) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    writeFile((in / "a.png").string(), pngPicture(4, 4, 8, 1));
    // A broken file counts every time it is converted.
    writeFile((in / "broken.png").string(), Bytes{0x89, 'P', 'N', 'G'});
    const std::string viaDot = (in / "." / "broken.png").string();
    std::vector<std::string> args = {
        "--output-dir", out.string(), "--bumpiness", "1", in.string(), (in / "broken.png").string(),
        viaDot,         in.string()};
    // Wine makes no symbolic links.
    if (!kWindows) {
        fs::create_symlink(in / "broken.png", dir.path() / "link.png");
        args.push_back((dir.path() / "link.png").string());
    }
    const RunResult run = runBumpnormBinary(args);
    EXPECT_EQ(run.status, 1);
    const std::string count = "bumpnorm: converted 1 of 2 heightmaps, 1 failed\n";
    ASSERT_GE(run.err.size(), count.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - count.size()), count) << run.err;
    // One line for the broken file and one for the count. A second conversion of it would add
    // another failure line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_EQ(filesUnder(out), std::set<std::string>{"a_normal.png"});
}

// The output folder lies inside the tree that the batch walks, so its files must not become
// inputs.
TEST(Batch, LeavesOutAnOutputFolderInsideTheInputs) {
    Tree tree;
    const fs::path out = tree.root / "sub" / "normals";
    const std::vector<std::string> args = {"--output-dir", out.string(),      "--bumpiness", "1",
                                           "--recursive",  tree.root.string()};
    const std::set<std::string> outputs = {"a_normal.png", "B_normal.bmp", "sub/c_normal.png", "sub/e_normal.png",
                                           "sub/deeper/d_normal.bmp"};
    // The second run is the one that matters: the first starts without the output folder, while
    // the second meets five finished outputs on its way through "sub". If it took them as inputs,
    // further names would appear under the output folder.
    for (int run = 0; run < 2; ++run) {
        const RunResult result = runBumpnormBinary(args);
        EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(filesUnder(out), outputs) << "run " << run;
    }
}

// With --update an output is kept when its time is equal to or later than its input's. The first
// run, which finds no output, gives the bytes to expect whenever a conversion takes place, and a
// short mark written over the output shows whether it was replaced.
TEST(Batch, UpdateSkipsOutputsNotOlderThanTheirInputs) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    const std::string input = (in / "a.png").string(), output = (out / "a_normal.png").string();
    writeFile(input, pngPicture(6, 6, 8, 1));
    const std::vector<std::string> update = {"--output-dir", out.string(), "--bumpiness", "1", "--update", in.string()};
    ASSERT_EQ(runBumpnormBinary(update).status, 0);
    const Bytes converted = readFile(output);
    const Bytes stale = {'o', 'l', 'd'};
    const auto inputTime = fs::last_write_time(input);
    struct Case {
        const char* name;
        // Positive means that the output is older. An age of -10 puts the output ten seconds after
        // the input, since the age is subtracted from the input's time.
        std::chrono::seconds outputAge;  // output time = input time - age
        bool withUpdate;
        bool replaced;
    };
    // Age 0 is the border and counts as up to date. The last case repeats the first one's times
    // without --update and expects a new output, so it is the option and not the time alone that
    // keeps a file.
    for (const Case& c : {Case{"newer output", std::chrono::seconds(-10), true, false},
                          Case{"output as old as the input", std::chrono::seconds(0), true, false},
                          Case{"older output", std::chrono::seconds(10), true, true},
                          Case{"newer output, without --update", std::chrono::seconds(-10), false, true}}) {
        writeFile(output, stale);
        // Has to follow the write, which sets the file's time to the present.
        fs::last_write_time(output, inputTime - c.outputAge);
        std::vector<std::string> args = update;
        // Removes the word from this case's own copy of the command, so the other cases still have
        // it.
        if (!c.withUpdate) args.erase(std::find(args.begin(), args.end(), "--update"));
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(readFile(output), c.replaced ? converted : stale) << c.name;
    }
    fs::remove(output);
    EXPECT_EQ(runBumpnormBinary(update).status, 0);
    EXPECT_EQ(readFile(output), converted) << "a missing output is made";
}

// --extent and --height-range are turned into a bumpiness by the picture's width, and the test
// works it out on its own and passes it to a single run. The fourth case has equal extent and
// range at width 255, so the factors cancel and the bumpiness is 1.
TEST(Units, GiveTheRunOfTheirBumpinessByteForByte) {
    struct Case {
        std::string extent, heightRange;
        int width, bits;
        const char* outputName;
    };
    for (const Case& c : {Case{"4", "0.3", 16, 8, "out.png"}, Case{"1e3", "7.25", 33, 16, "out.png"},
                          Case{"0.1", "3", 5, 8, "out.bmp"}, Case{"2.5", "2.5", 255, 8, "out.png"}}) {
        TempDir dir;
        const std::string input = dir.file("height.png"), output = dir.file(c.outputName);
        writeFile(input, pngPicture(c.width, 6, c.bits, 11));
        const RunResult run = runBumpnormBinary({"--extent", c.extent, "--height-range", c.heightRange, input, output});
        ASSERT_EQ(run.status, 0) << run.err;
        // 255 times the extent, divided by the width times the height range. For extent 4, range
        // 0.3 and width 16 that is 1020 / 4.8 = 212.5. The picture's height has no part in it.
        // Another order of the operations can change the last bit, so keep this expression as it
        // is unless the program's changes too.
        const double bumpiness =
            (255.0 * std::stod(c.extent)) / (static_cast<double>(c.width) * std::stod(c.heightRange));
        EXPECT_EQ(readFile(output), singleRun({}, input, exact(bumpiness), c.outputName))
            << c.extent << " " << c.heightRange << " at width " << c.width;
    }
}

// The same units mean a different bumpiness for each width, so a batch must not work it out once
// and use it for all. Three widths under one pair of units would show that.
TEST(Units, GiveEachPictureOfABatchItsOwnBumpiness) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    const std::map<std::string, int> widths = {{"small.png", 8}, {"large.png", 32}, {"odd.bmp", 13}};
    // The last letter tells the two extensions apart: ".bmp" ends in p and ".png" in g.
    for (const auto& [name, width] : widths)
        writeFile((in / name).string(), name.back() == 'p' ? bmpPicture(width, 5, 2) : pngPicture(width, 5, 8, 2));
    const RunResult run = runBumpnormBinary(
        {"--output-dir", out.string(), "--extent", "3", "--height-range", "0.5", "--kernel", "scharr", in.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [name, width] : widths) {
        const std::string output = fs::path(name).stem().string() + "_normal" + fs::path(name).extension().string();
        // With extent 3 and range 0.5 a width of 8 gives 765 / 4 = 191.25, and a width of 32 gives
        // 765 / 16 = 47.8125.
        const double bumpiness = (255.0 * 3) / (static_cast<double>(width) * 0.5);
        EXPECT_EQ(readFile((out / output).string()),
                  singleRun({"--kernel", "scharr"}, (in / name).string(), exact(bumpiness), output))
            << name;
    }
}

// --- Reruns, globs, full disks, shards and manifests -------------------------

// The bytes of every file under a folder, by path relative to it.
std::map<std::string, Bytes> contentsUnder(const fs::path& folder) {
    std::map<std::string, Bytes> contents;
    // u8path is the counterpart of the UTF-8 names that filesUnder returns. A plain path made from
    // such a string would be read in the local code page on Windows.
    for (const std::string& name : filesUnder(folder)) contents[name] = readFile((folder / fs::u8path(name)).string());
    return contents;
}

// A folder of heightmaps to run batches on: files at the top and in
// subfolders, PNG, BMP and a JPEG name (read by its content), each picture
// different.
struct Heightmaps {
    // First, so that root can be built from it and so that the folder lives as long as the object.
    // Tests also put their output folders beside root in it.
    TempDir dir;
    fs::path root = dir.path() / "maps";

    explicit Heightmaps(const std::vector<std::string>& names) {
        unsigned seed = 1;
        for (const std::string& name : names) {
            // The names may contain folders, and their parents are made here. root itself comes
            // into being in the same way, with the first file.
            const fs::path path = root / fs::u8path(name);
            fs::create_directories(path.parent_path());
            const bool bmp = path.extension() == ".bmp";
            // Sizes and seeds both change from file to file. The first, with seed 1, is 5 by 5 as
            // a PNG. Heights stay between 4 and 6, so the unsigned subtraction can't wrap. A name
            // with any extension but ".bmp" gets the bytes of a PNG, even "c.jpg".
            writeFile(path.string(), bmp ? bmpPicture(5 + seed % 4, 4 + seed % 3, seed)
                                         : pngPicture(4 + seed % 5, 6 - seed % 3, 8, seed));
            ++seed;
        }
    }
};

// The output folder is the input folder, so after the first run each heightmap lies beside its own
// output. Later runs have to recognise those files by name and leave them alone, or each run would
// add another layer such as "a_normal_normal.png".
TEST(Batch, RerunsInPlaceAndLeavesItsOutputsOut) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::set<std::string> outputs;  // what the first run adds to the folder
    };
    const std::vector<std::string> names = {"a.png", "b.bmp", "c.jpg", "sub/d.png", "sub/deeper/e.bmp"};
    const std::vector<Case> cases = {
        {"by name",
         {"--recursive"},
         {"a_normal.png", "b_normal.bmp", "c_normal.png", "sub/d_normal.png", "sub/deeper/e_normal.bmp"}},
        {"one folder", {}, {"a_normal.png", "b_normal.bmp", "c_normal.png"}},
        {"suffix and format",
         {"--recursive", "--suffix", "-n", "--format", "png"},
         {"a-n.png", "b-n.png", "c-n.png", "sub/d-n.png", "sub/deeper/e-n.png"}},
        {"BMP for all",
         {"--recursive", "--format", "bmp", "--kernel", "sobel"},
         {"a_normal.bmp", "b_normal.bmp", "c_normal.bmp", "sub/d_normal.bmp", "sub/deeper/e_normal.bmp"}},
    };
    for (const Case& c : cases) {
        Heightmaps maps(names);
        const std::map<std::string, Bytes> inputs = contentsUnder(maps.root);
        const std::vector<std::string> batch =
            concat({"--output-dir", maps.root.string(), "--bumpiness", "2", "--threads", "3"}, c.options);
        const RunResult first = runBumpnormBinary(concat(batch, {maps.root.string()}));
        ASSERT_EQ(first.status, 0) << c.name << ": " << first.err;
        EXPECT_EQ(first.err, "") << c.name;
        std::set<std::string> expected = filesUnder(maps.root);
        // What remains after the inputs are taken out is what the run added.
        for (const auto& [name, bytes] : inputs) expected.erase(name);
        EXPECT_EQ(expected, c.outputs) << c.name;
        const std::map<std::string, Bytes> converted = contentsUnder(maps.root);
        // Each output is the single run's.
        std::vector<std::string> single;
        // Of the options used here only the kernel changes the pixels. The suffix and the format
        // show in the output's name, which singleRun gets as it is, so they are not passed on.
        for (std::size_t i = 0; i < c.options.size(); ++i)
            if (c.options[i] == "--kernel") single = {"--kernel", c.options[i + 1]};
        for (const std::string& output : c.outputs) {
            // Finds the input as the one in the same folder whose stem begins the output's name.
            // That is enough because the stems are different single letters, and each output has
            // an input, which the dereference relies on.
            const std::string input = *std::find_if(names.begin(), names.end(), [&](const std::string& name) {
                return fs::path(name).parent_path() == fs::path(output).parent_path() &&
                       fs::path(output).filename().string().rfind(fs::path(name).stem().string(), 0) == 0;
            });
            EXPECT_EQ(converted.at(output),
                      singleRun(single, (maps.root / input).string(), "2", fs::path(output).filename().string()))
                << c.name << ": " << output;
        }

        // Again, with and without --update: the same files, the same bytes,
        // and with --update nothing written (the outputs, stale on purpose,
        // keep their marks).
        for (const bool update : {false, true}) {
            if (update) {
                for (const std::string& output : c.outputs) {
                    writeFile((maps.root / output).string(), {'o', 'l', 'd'});
                    // An hour ahead makes the outputs clearly newer than their inputs, however
                    // coarse the file system's times are.
                    fs::last_write_time(maps.root / output, fs::file_time_type::clock::now() + std::chrono::hours(1));
                }
            }
            const RunResult again =
                runBumpnormBinary(concat(batch, update ? std::vector<std::string>{"--update", maps.root.string()}
                                                       : std::vector<std::string>{maps.root.string()}));
            EXPECT_EQ(again.status, 0) << c.name << (update ? ", --update" : "") << ": " << again.err;
            EXPECT_EQ(again.err, "") << c.name;
            std::map<std::string, Bytes> now = contentsUnder(maps.root);
            if (!update) {
                EXPECT_EQ(now, converted) << c.name;
                continue;
            }
            for (const auto& [name, bytes] : converted) {
                const Bytes stale = {'o', 'l', 'd'};
                // Outputs must still hold the mark and inputs their own bytes. A file that has
                // gone is noticed too, since the lookup then gives an empty list of bytes.
                EXPECT_EQ(now[name], c.outputs.count(name) != 0 ? stale : bytes) << c.name << ", --update: " << name;
            }
            // Counted from the disk and not from the map above, because looking up a missing name
            // would have added it there.
            EXPECT_EQ(filesUnder(maps.root).size(), converted.size()) << c.name;
        }
    }
}

TEST(Batch, UpdateInPlaceConvertsOnlyTheTouchedInputs) {
    std::vector<std::string> names;
    // Two digits each, h10 to h21, so all names have the same length.
    for (int i = 0; i < 12; ++i) names.push_back("h" + std::to_string(10 + i) + ".png");
    Heightmaps maps(names);
    const std::vector<std::string> batch = {"--output-dir", maps.root.string(), "--bumpiness", "1",
                                            "--update",     maps.root.string()};
    ASSERT_EQ(runBumpnormBinary(batch).status, 0);
    // Every output a minute older than its input but two, which stay newer.
    const auto now = fs::file_time_type::clock::now();
    // Outputs are set to two hours ago and inputs to three, so all twelve outputs are newer than
    // their inputs. The loop after this moves h13 and h20 to one hour ago, which makes these two
    // newer than their outputs and the only ones due for conversion.
    for (const std::string& name : names) {
        const fs::path input = maps.root / name;
        const fs::path output = maps.root / (input.stem().string() + "_normal.png");
        fs::last_write_time(output, now - std::chrono::hours(2));
        fs::last_write_time(input, now - std::chrono::hours(3));
    }
    for (const char* touched : {"h13.png", "h20.png"}) {
        fs::last_write_time(maps.root / touched, now - std::chrono::hours(1));
        writeFile((maps.root / (fs::path(touched).stem().string() + "_normal.png")).string(), {'o', 'l', 'd'});
        // Writing the mark set the output's time to the present, which would make it up to date,
        // so it is put back behind its input.
        fs::last_write_time(maps.root / (fs::path(touched).stem().string() + "_normal.png"),
                            now - std::chrono::hours(2));
    }
    // A broken input among them shows the count.
    writeFile((maps.root / "broken.png").string(), {0x89, 'P', 'N', 'G'});
    const RunResult run = runBumpnormBinary(batch);
    EXPECT_EQ(run.status, 1);
    const std::multiset<std::string> lines = linesOf(run.err);
    EXPECT_EQ(lines.size(), 2u) << run.err;
    // The lines are sorted and "converted" comes after "cannot", so the last one is the count. 13
    // is the twelve inputs and the broken one: 2 converted, 10 skipped and 1 failed.
    EXPECT_EQ(*lines.rbegin(), "bumpnorm: converted 2 of 13 heightmaps (10 up to date), 1 failed") << run.err;
    for (const char* touched : {"h13.png", "h20.png"}) {
        const std::string output = fs::path(touched).stem().string() + "_normal.png";
        EXPECT_EQ(readFile((maps.root / output).string()), singleRun({}, (maps.root / touched).string(), "1", output))
            << touched;
    }
}

// The count line on a terminal: a clean batch tells it there, and only there.
TEST(Batch, TellsTheCountOnATerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: a pseudo-terminal through script(1)";
#else
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is missing (Debian package bsdutils): skipped";
    // Three heightmaps in one folder, with the outputs beside that folder, so the count to expect
    // is 3 of 3.
    Heightmaps maps({"a.png", "b.png", "c.bmp"});
    const std::string out = (maps.dir.path() / "out").string();
    // script hands this to a shell as one string, which is why the paths are quoted here and in no
    // other test.
    const std::string command =
        std::string(BUMPNORM_BINARY) + " --output-dir '" + out + "' --bumpiness 1 '" + maps.root.string() + "'";
    // -e makes script end with the command's own status, -q drops its messages and -c gives the
    // command, while /dev/null takes the record of the session. On the pseudo-terminal both output
    // streams arrive as one, so the count is looked for in the run's standard output.
    const RunResult run = runProgram({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The progress line is wiped before it; the terminal ends lines in CR LF.
    const std::string count = "bumpnorm: converted 3 of 3 heightmaps\r\n";
    ASSERT_GE(run.out.size(), count.size()) << run.out;
    // Only the end is compared, since what the progress line wrote before it depends on timing.
    EXPECT_EQ(run.out.substr(run.out.size() - count.size()), count) << run.out;
    const RunResult quiet =
        runBumpnormBinary({"--output-dir", out, "--bumpiness", "1", "--update", maps.root.string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "off a terminal, a clean batch says nothing";
#endif
}

// Calls globMatches directly and not through the program, so empty strings and single characters
// can be tried cheaply.
TEST(Batch, GlobsMatchPathsBelowTheirFolder) {
    struct Case {
        const char* glob;
        const char* path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.png", "a.png", true},
        {"*.png", "sub/a.png", false},  // '*' stays within a folder's name
        {"*/*.png", "sub/a.png", true},
        {"*", "sub/a.png", false},
        {"**", "sub/deeper/a.png", true},
        {"**.png", "sub/deeper/a.png", true},
        {"**/*.png", "a.png", true},  // "**/": no folder at all
        {"**/*.png", "sub/deeper/a.png", true},
        {"sub/**/a.png", "sub/a.png", true},
        {"sub/**/a.png", "sub/x/y/a.png", true},
        {"sub/**/a.png", "subway/a.png", false},
        {"sub/**", "sub/a.png", true},
        {"sub/**", "sub", false},
        {"a**b", "a/x/b", true},
        {"?.png", "a.png", true},
        {"?.png", "ab.png", false},
        {"?.png", "\xc3\xa9.png", true},  // one character, two bytes
        {"?/a.png", "/a.png", false},
        {"s?b/a.png", "s/b/a.png", false},  // '?' is never '/'
        {"*_normal.*", "rock_normal.png", true},
        {"*_normal.*", "rock_normal", false},
        {"A.png", "a.png", false},       // case counts
        {"[ab].png", "[ab].png", true},  // no classes: brackets are themselves
        {"[ab].png", "a.png", false},
        {"a.png", "a.png", true},
        {"a.png", "a.pngx", false},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(globMatches(c.glob, c.path), c.matches) << c.glob << " against " << c.path;
}

TEST(Batch, IncludesAndExcludesByGlob) {
    struct Case {
        std::vector<std::string> options;
        std::set<std::string> outputs;
    };
    const std::set<std::string> all = {"a_normal.png", "b_normal.bmp", "sub/c_normal.png", "sub/x_height_normal.png",
                                       "sub/deeper/d_normal.png"};
    // Excluding everything is no error: the run ends with status 0 and without outputs. In the
    // first group "*.png" takes a.png alone, as a star does not reach into "sub".
    const std::vector<Case> cases = {
        {{}, all},
        {{"--include", "*.png"}, {"a_normal.png"}},
        {{"--include", "**/*.png"},
         {"a_normal.png", "sub/c_normal.png", "sub/x_height_normal.png", "sub/deeper/d_normal.png"}},
        {{"--include", "sub/*"}, {"sub/c_normal.png", "sub/x_height_normal.png"}},
        {{"--include", "?.*"}, {"a_normal.png", "b_normal.bmp"}},
        {{"--include", "sub/?.png", "--include=b.*"}, {"b_normal.bmp", "sub/c_normal.png"}},
        {{"--exclude", "sub/**"}, {"a_normal.png", "b_normal.bmp"}},
        {{"--exclude", "**/*_height.png"},
         {"a_normal.png", "b_normal.bmp", "sub/c_normal.png", "sub/deeper/d_normal.png"}},
        {{"--include", "**/*.png", "--exclude", "sub/deeper/**", "--exclude", "a.*"},
         {"sub/c_normal.png", "sub/x_height_normal.png"}},
        {{"--exclude", "**"}, {}},
    };
    for (const Case& c : cases) {
        Heightmaps maps({"a.png", "b.bmp", "sub/c.png", "sub/x_height.png", "sub/deeper/d.png"});
        const fs::path out = maps.dir.path() / "out";
        const RunResult run = runBumpnormBinary(
            concat({"--output-dir", out.string(), "--bumpiness", "1", "--recursive", maps.root.string()}, c.options));
        // The second word is the first glob, enough to find the case by.
        const std::string context = c.options.empty() ? std::string("no glob") : c.options[1];
        EXPECT_EQ(run.status, 0) << context << ": " << run.err;
        EXPECT_EQ(filesUnder(out), c.outputs) << context;
    }
    // A file named as an input is matched by its name.
    Heightmaps maps({"sub/c.png", "sub/e.png"});
    const fs::path out = maps.dir.path() / "out";
    // An input named on the command line has no folder to be relative to, so the glob sees "c.png"
    // and not "sub/c.png".
    const RunResult run =
        runBumpnormBinary({"--output-dir", out.string(), "--bumpiness", "1", "--exclude", "c.png",
                           (maps.root / "sub" / "c.png").string(), (maps.root / "sub" / "e.png").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filesUnder(out), std::set<std::string>{"e_normal.png"});
}

#ifndef _WIN32
// A tmpfs mounted on a directory while the object lives, where the process
// may mount one (root, as CI runs the tests).
class SmallDisk {
public:
    // Leaves the object usable when mounting fails: mounted() is then false and why() has the
    // reason, so a test can skip instead of failing.
    SmallDisk(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        // Read directly after the failed call, before another library call can change errno.
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount off the tree at once even if something still uses it, so the
        // folder below can be removed afterwards.
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    // Not copied, since two objects for one mount would both unmount it.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};
#endif

// Once an output can't be written for want of space, the batch has to stop starting new ones and
// tell it in one line, not once for each input left. Two causes are tried, each with one thread
// and with three.
TEST(Batch, AFullDiskStopsTheBatchAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: tmpfs mounts and file-size limits";
#else
    struct Case {
        const char* name;
        bool tmpfs;  // else a file-size limit
        const char* threads;
    };
    for (const Case& c : {Case{"a full tmpfs", true, "1"}, Case{"a full tmpfs", true, "3"},
                          Case{"a file-size limit", false, "1"}, Case{"a file-size limit", false, "3"}}) {
        const std::string context = std::string(c.name) + ", --threads " + c.threads;
        TempDir dir;
        const fs::path in = dir.path() / "in", out = dir.path() / "out";
        fs::create_directories(in);
        // Small outputs first (246 bytes each), then larger ones (12 kB):
        // the first of those crosses the file-size limit, a few fill the
        // tmpfs.
        std::vector<std::string> names;
        // The names put the five small pictures before the large ones, and the numbers from 10 to
        // 39 keep the same order as text and as numbers. The single-thread count below depends on
        // this order.
        for (int i = 0; i < 5; ++i) names.push_back("a" + std::to_string(i) + ".bmp");
        for (int i = 10; i < 40; ++i) names.push_back("b" + std::to_string(i) + ".bmp");
        unsigned seed = 0;
        for (const std::string& name : names)
            writeFile((in / name).string(), name[0] == 'a' ? bmpPicture(8, 8, ++seed) : bmpPicture(64, 64, ++seed));
        // Declared after the temporary folder and therefore destroyed before it: the mount has to
        // be gone before the folder under it is removed. It also has to outlive the comparisons at
        // the end, which read from it.
        std::unique_ptr<SmallDisk> disk;
        std::vector<std::string> command;
        const std::vector<std::string> batch = {"--output-dir", out.string(), "--bumpiness", "1",
                                                "--threads",    c.threads,    in.string()};
        if (c.tmpfs) {
            // 64k is 65536 bytes, and a large output has 64 * 64 * 3 + 54 = 12342, so no more than
            // five of them fit.
            disk = std::make_unique<SmallDisk>(out, "64k");
            if (!disk->mounted()) {
                std::cout << "[ skipped  ] " << context << ": cannot mount a small tmpfs here (" << disk->why()
                          << ")\n";
                // Goes on with the next case, so the ones with a file-size limit still run for a
                // user who may not mount.
                continue;
            }
            command = concat({BUMPNORM_BINARY}, batch);
        } else {
            // The shell sets the limit for itself and then becomes the program, which keeps it.
            // After the script the next word is $0, the program, and the rest are its arguments.
            // The limit is in blocks: with POSIX's 512 bytes, 8 blocks are 4096 bytes, above the
            // 246 of a small output and below the 12342 of a large one.
            command = concat({"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\"", BUMPNORM_BINARY}, batch);
        }
        const RunResult run = runProgram(command);
        EXPECT_EQ(run.status, 1) << context;
        // The system's texts for the two errors. Crossing a file-size limit also sends SIGXFSZ,
        // which ends a process by default, so status 1 with this text means the program outlived
        // the signal.
        const std::string reason = c.tmpfs ? "No space left on device" : "File too large";
        // One line for the full disk, then the count.
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(run.err)) lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u) << context << ": " << run.err;
        const std::string count = run.err.substr(run.err.rfind("bumpnorm: converted"));
        const std::string failure = run.err.substr(0, run.err.size() - count.size());
        EXPECT_EQ(failure.rfind("bumpnorm: cannot write '" + out.string() + "/", 0), 0u) << context << ": " << failure;
        EXPECT_NE(failure.find("_normal.bmp': " + reason + "\n"), std::string::npos) << context << ": " << failure;
        std::size_t converted = 0, total = 0, failed = 0, notStarted = 0;
        // All four numbers must be read. sscanf does not tell whether the text after the last
        // number matched, which is why the ending is looked for separately.
        ASSERT_EQ(std::sscanf(count.c_str(), "bumpnorm: converted %zu of %zu heightmaps, %zu failed, %zu not started",
                              &converted, &total, &failed, &notStarted),
                  4)
            << context << ": " << count;
        EXPECT_NE(count.find(" not started: out of space\n"), std::string::npos) << context << ": " << count;
        EXPECT_EQ(total, names.size()) << context;
        EXPECT_EQ(converted + failed + notStarted, total) << context;
        EXPECT_GE(failed, 1u) << context;
        // Half of 35, rounded down, is 17. With three threads a few more inputs may be under way
        // when the first write fails, so the exact number is left open and only a late stop is
        // ruled out.
        EXPECT_GE(notStarted, names.size() / 2) << context << ": the batch stops at once";
        if (!c.tmpfs && std::string(c.threads) == "1") {
            // With one thread the order is fixed: the five small outputs fit, the first large one
            // fails and the other 29 are never begun, 35 in all.
            EXPECT_EQ(count, "bumpnorm: converted 5 of 35 heightmaps, 1 failed, 29 not started: out of space\n");
        }
        // What was converted is whole, and nothing else is left behind.
        const std::set<std::string> outputs = filesUnder(out);
        // Each file found must be one that was counted as converted, so a half-written output or a
        // leftover temporary file would show here.
        EXPECT_EQ(outputs.size(), converted) << context;
        for (const std::string& output : outputs) {
            // Turns an output's name back into its input's, "a0_normal.bmp" into "a0.bmp".
            const std::string input = output.substr(0, output.size() - std::string("_normal.bmp").size()) + ".bmp";
            EXPECT_EQ(readFile((out / output).string()), singleRun({}, (in / input).string(), "1", output))
                << context << ": " << output;
        }
    }
#endif
}

// The inputs of the shard tests: files at the top and below, a name clash
// (a.png and a.jpg), a broken file and a file named as an input.
struct ShardTree {
    // Eight files here, the broken one and the lone one make the ten inputs that the sharding test
    // lists. Declared before lone, whose path is built from it.
    Heightmaps maps{{"a.png", "a.jpg", "b.bmp", "c.png", "sub/d.png", "sub/e.bmp", "sub/f/g.png", "z.png"}};
    fs::path lone = maps.dir.path() / "elsewhere" / "lone.png";
    ShardTree() {
        writeFile((maps.root / "broken.png").string(), {0x89, 'P', 'N', 'G'});
        fs::create_directories(lone.parent_path());
        writeFile(lone.string(), pngPicture(6, 6, 8, 77));
    }
    // The same command for the whole batch and for each shard, apart from the output folder, so
    // tests add only the option they are about.
    std::vector<std::string> batch(const fs::path& out) const {
        return {"--output-dir", out.string(), "--bumpiness", "1", "--recursive", maps.root.string(), lone.string()};
    }
};

// The failure lines of a run, without the count.
std::multiset<std::string> failureLines(const RunResult& run) {
    std::multiset<std::string> lines = linesOf(run.err);
    // Erasing gives the iterator to go on with. Stepping from the erased element instead would be
    // invalid.
    for (auto it = lines.begin(); it != lines.end();)
        it = it->rfind("bumpnorm: converted ", 0) == 0 ? lines.erase(it) : std::next(it);
    return lines;
}

// Runs the whole batch once, then splits it into several numbers of shards and checks that the
// shards' outputs are disjoint and together equal to the whole batch's, byte for byte.
TEST(Batch, ShardsTogetherAreExactlyTheWholeBatch) {
    ShardTree tree;
    const fs::path whole = tree.maps.dir.path() / "whole";
    const RunResult single = runBumpnormBinary(tree.batch(whole));
    // The run fails as a whole because of the clash and the broken file, but its other outputs are
    // complete and serve as the reference.
    ASSERT_EQ(single.status, 1) << single.err;
    const std::map<std::string, Bytes> expected = contentsUnder(whole);
    // The inputs by relative path, as the shards split them: position k goes
    // to shard k mod N + 1.
    const std::vector<std::string> sorted = {"a.jpg",    "a.png",     "b.bmp",     "broken.png",  "c.png",
                                             "lone.png", "sub/d.png", "sub/e.bmp", "sub/f/g.png", "z.png"};
    // Gives the name an input would get, whether or not it converts. a.jpg and a.png both give
    // "a_normal.png", the clash that fails them.
    auto outputOf = [](const std::string& input) {
        const fs::path path(input);
        const std::string extension = path.extension() == ".bmp" ? ".bmp" : ".png";
        return (path.parent_path() / (path.stem().string() + "_normal" + extension)).generic_string();
    };
    // 1 is the whole batch, 10 gives each shard a single input, and with 13 the last three shards
    // have none and must still end with status 0.
    for (const std::uint32_t count : {1u, 2u, 3u, 4u, 10u, 13u}) {
        std::map<std::string, Bytes> together;
        std::multiset<std::string> failures;
        for (std::uint32_t index = 1; index <= count; ++index) {
            const std::string shard = std::to_string(index) + "/" + std::to_string(count);
            const fs::path out =
                tree.maps.dir.path() / ("shard-" + std::to_string(index) + "-of-" + std::to_string(count));
            const RunResult run = runBumpnormBinary(concat(tree.batch(out), {"--shard", shard}));
            std::set<std::string> mine;
            // Positions are counted from 0 and shards from 1. Shard 2 of 3 takes positions 1, 4
            // and 7: a.png, c.png and sub/e.bmp.
            for (std::size_t k = index - 1; k < sorted.size(); k += count) mine.insert(outputOf(sorted[k]));
            // Its outputs are those of its inputs that convert.
            for (const auto& [name, bytes] : contentsUnder(out)) {
                EXPECT_EQ(mine.count(name), 1u) << "shard " << shard << " wrote " << name;
                // emplace refuses a name that is already there, which shows that two shards wrote
                // the same output.
                EXPECT_TRUE(together.emplace(name, bytes).second) << "two shards wrote " << name;
            }
            // Either of the two clashing inputs makes its shard fail, even when the other belongs
            // to a different shard. With two shards, a.jpg goes to the first and a.png to the
            // second, so a shard has to judge clashes by the whole list of inputs and not by its
            // own part.
            const bool fails = mine.count("broken_normal.png") || mine.count("a_normal.png");
            EXPECT_EQ(run.status, fails ? 1 : 0) << "shard " << shard << ": " << run.err;
            for (const std::string& line : failureLines(run)) failures.insert(line);
        }
        // The check in the loop allows a shard to write too little; this one finds an output that
        // no shard wrote, and also an a_normal.png that should not exist.
        EXPECT_EQ(together, expected) << count << " shards";
        // Each failure is told by one shard, with the whole batch's words
        // but for the output folder it names.
        std::multiset<std::string> wholeFailures;
        for (std::string line : failureLines(single)) wholeFailures.insert(line.substr(0, line.find(": ")));
        std::multiset<std::string> shardFailures;
        for (const std::string& line : failures) shardFailures.insert(line.substr(0, line.find(": ")));
        EXPECT_EQ(shardFailures, wholeFailures) << count << " shards";
    }
}

// The manifest's record of each input, by relative path.
std::map<std::string, Json> manifestInputs(const Json& manifest) {
    // Keyed by path, so a record that came twice would be lost here. Tests that care about repeats
    // or order go through the "inputs" list itself.
    std::map<std::string, Json> inputs;
    for (const Json& input : manifest["inputs"].items) inputs[input["path"].text] = input;
    return inputs;
}

std::string sha256Of(const Bytes& bytes) {
    // Gives the digest as hexadecimal text, the form in which the manifest's "sha256" fields are
    // compared.
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return hexOf(sha.finish());
}

std::optional<Json> readManifest(const fs::path& path) {
    // The result has no value when the text can't be read as JSON, so callers check it before they
    // look up a field.
    const Bytes bytes = readFile(path.string());
    return JsonReader::read(std::string(bytes.begin(), bytes.end()));
}

#ifndef _WIN32
std::int64_t mtimeNanoseconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    // Whole nanoseconds, computed in 64-bit integers: a present-day time is about 1.7e18, which
    // fits, while a double is exact only up to about 9.0e15. The test compares the manifest's
    // value as text for the same reason. -1 stands for a file that can't be examined.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}
#endif

// Checks one manifest field by field against the files on disk, then the manifests of an --update
// run and of three shards against the first one, and last a manifest that can't be written.
TEST(Batch, TheManifestTellsEveryInputOutputAndOption) {
    ShardTree tree;
    const fs::path out = tree.maps.dir.path() / "out", manifestPath = tree.maps.dir.path() / "batch.json";
    const std::vector<std::string> options = {"--kernel", "sobel", "--y-down", "--exclude", "z.*"};
    const RunResult run =
        runBumpnormBinary(concat(concat(tree.batch(out), options), {"--manifest", manifestPath.string()}));
    ASSERT_EQ(run.status, 1) << run.err;
    const std::optional<Json> manifest = readManifest(manifestPath);
    ASSERT_TRUE(manifest) << "not JSON: "
                          << std::string(readFile(manifestPath.string()).begin(),
                                         readFile(manifestPath.string()).end());
    EXPECT_EQ((*manifest)["bumpnorm"].text, version());
    const Json& o = (*manifest)["options"];
    EXPECT_EQ(o["bumpiness"].number(), 1.0);
    EXPECT_TRUE(o["extent"].isNull());
    EXPECT_EQ(o["kernel"].text, "sobel");
    // Not given on the command line: the manifest records the value in force and not just the
    // options that were typed. The depth below is the same.
    EXPECT_EQ(o["edges"].text, "wrap");
    EXPECT_TRUE(o["y_down"].boolean);
    EXPECT_EQ(o["depth"].number(), 8.0);
    EXPECT_TRUE(o["format"].isNull()) << "each output's format by its input's name";
    for (const char* key : {"height", "invert", "alpha", "compression", "mips", "zstd", "dds_legacy", "dequantize",
                            "raw_size", "raw_big_endian", "height_range"})
        EXPECT_TRUE(o.has(key)) << key;
    EXPECT_FALSE(o.has("threads")) << "threads never change a byte";
    const Json& b = (*manifest)["batch"];
    EXPECT_EQ(b["suffix"].text, "_normal");
    EXPECT_TRUE(b["recursive"].boolean);
    ASSERT_EQ(b["exclude"].items.size(), 1u);
    EXPECT_EQ(b["exclude"].items[0].text, "z.*");
    EXPECT_EQ(b["shard"]["index"].number(), 1.0);
    // A batch without --shard is told as shard 1 of 1.
    EXPECT_EQ(b["shard"]["count"].number(), 1.0);

    // Every input once, sorted by relative path.
    std::vector<std::string> paths;
    // Read from the list and not through manifestInputs, as a map would sort the paths and hide
    // repeats. z.png is missing because the glob excludes it, which leaves nine of the ten inputs.
    for (const Json& input : (*manifest)["inputs"].items) paths.push_back(input["path"].text);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.jpg", "a.png", "b.bmp", "broken.png", "c.png", "lone.png",
                                               "sub/d.png", "sub/e.bmp", "sub/f/g.png"}));
    const std::map<std::string, Json> inputs = manifestInputs(*manifest);
    for (const auto& [path, input] : inputs) {
        const fs::path file = path == "lone.png" ? tree.lone : tree.maps.root / fs::u8path(path);
        const Bytes bytes = readFile(file.string());
        EXPECT_EQ(input["size"].number(), static_cast<double>(bytes.size())) << path;
        EXPECT_EQ(input["sha256"].text, sha256Of(bytes)) << path;
#ifndef _WIN32
        EXPECT_EQ(input["mtime_ns"].text, std::to_string(mtimeNanoseconds(file))) << path;
#endif
        // The two inputs of the clash and the broken file. Their size, digest and time are
        // recorded all the same.
        const bool fails = path == "broken.png" || path == "a.png" || path == "a.jpg";
        EXPECT_EQ(input["status"].text, fails ? "failed" : "converted") << path;
        const Json& output = input["output"];
        const std::string name =
            (fs::path(path).parent_path() /
             (fs::path(path).stem().string() + "_normal" + (fs::path(path).extension() == ".bmp" ? ".bmp" : ".png")))
                .generic_string();
        // A failed input is still given the name its output would have had; what it lacks is the
        // output's digest.
        EXPECT_EQ(output["name"].text, name) << path;
        if (fails) {
            EXPECT_TRUE(output["sha256"].isNull()) << path;
            // The recorded error is the text of the line on standard error without its "bumpnorm:
            // " in front.
            EXPECT_NE(run.err.find("bumpnorm: " + input["error"].text), std::string::npos)
                << path << ": " << input["error"].text;
        } else {
            EXPECT_EQ(output["sha256"].text, sha256Of(readFile((out / fs::u8path(name)).string()))) << path;
        }
    }

    // Again with --update: what converted is up to date, with its output's
    // digest; the same manifest on standard output.
    const RunResult again =
        runBumpnormBinary(concat(concat(tree.batch(out), options), {"--update", "--manifest", "-"}));
    EXPECT_EQ(again.status, 1) << again.err;
    const std::optional<Json> rerun = JsonReader::read(again.out);
    ASSERT_TRUE(rerun) << again.out;
    EXPECT_TRUE((*rerun)["batch"]["update"].boolean);
    for (const auto& [path, input] : manifestInputs(*rerun)) {
        const Json& first = inputs.at(path);
        EXPECT_EQ(input["sha256"].text, first["sha256"].text) << path;
        EXPECT_EQ(input["output"]["sha256"].text, first["output"]["sha256"].text) << path;
        // "converted" turns into "up_to_date" and "failed" stays, while the digests above must not
        // change: a skipped output is hashed as it lies on disk.
        EXPECT_EQ(input["status"].text, first["status"].text == "converted" ? "up_to_date" : "failed") << path;
    }

    // Shards' manifests hold the whole batch's inputs between them.
    std::map<std::string, Json> together;
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const fs::path part = tree.maps.dir.path() / ("part" + std::string(1, shard[0]) + ".json");
        // The status is not checked, since it depends on which inputs fall to the shard. The first
        // character of "1/3" gives each shard's manifest its own file name.
        runBumpnormBinary(concat(concat(tree.batch(out), options), {"--shard", shard, "--manifest", part.string()}));
        const std::optional<Json> m = readManifest(part);
        ASSERT_TRUE(m) << shard;
        EXPECT_EQ((*m)["batch"]["shard"]["count"].number(), 3.0);
        // A path that comes from a second shard is refused by emplace and fails the check, so the
        // sizes compared after the loop mean that each input was told exactly once.
        for (const auto& [path, input] : manifestInputs(*m)) EXPECT_TRUE(together.emplace(path, input).second) << path;
    }
    EXPECT_EQ(together.size(), inputs.size());
    for (const auto& [path, input] : together) EXPECT_EQ(input["sha256"].text, inputs.at(path)["sha256"].text) << path;

    // A manifest that cannot be written fails the run, but not its outputs.
    const fs::path nowhere = tree.maps.dir.path() / "missing" / "m.json";
    const fs::path fresh = tree.maps.dir.path() / "fresh";
    const RunResult unwritten = runBumpnormBinary({"--output-dir", fresh.string(), "--bumpiness", "1", "--manifest",
                                                   nowhere.string(), (tree.maps.root / "c.png").string()});
    EXPECT_EQ(unwritten.status, 1);
    EXPECT_EQ(unwritten.err.rfind("bumpnorm: cannot write the manifest '" + nowhere.string() + "': ", 0), 0u)
        << unwritten.err;
    // One line in all: the output converted, so there is no failure of an input to tell and no
    // count line.
    EXPECT_EQ(std::count(unwritten.err.begin(), unwritten.err.end(), '\n'), 1) << unwritten.err;
    EXPECT_EQ(filesUnder(fresh), std::set<std::string>{"c_normal.png"});
}

TEST(Batch, OptionsOfBatchesAreRefusedInSingleRuns) {
    Heightmaps maps({"a.png"});
    const std::string input = (maps.root / "a.png").string(), output = maps.dir.file("o.png");
    // Each of these words has a valid value, so the refusal comes from the missing --output-dir
    // and not from the value.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--include", "*.png"}, {"--exclude", "*.png"}, {"--shard", "1/2"}, {"--manifest", "m.json"}}) {
        const RunResult run = runBumpnormBinary(concat(words, {input, "1", output}));
        EXPECT_EQ(run.status, 2) << words[0];
        EXPECT_EQ(run.err, "bumpnorm: " + words[0] + " is for batch runs, with --output-dir (see bumpnorm --help)\n");
        // The input and bumpiness would make a complete single run, so this shows that the run
        // stops before it writes anything.
        EXPECT_FALSE(fs::exists(output)) << words[0];
    }
}

}  // namespace
}  // namespace bumpnorm::testing
