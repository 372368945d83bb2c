// Batch runs (--output-dir) and physical units (--extent, --height-range),
// through the built binary: every batch output is compared with the single
// run of the same input, options and output name.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "HeightmapFixtures.h"
#include "TestSupport.h"

namespace bumpnorm::testing {
namespace {

// Every regular file under a folder, by path relative to it.
std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> files;
    // The directory iterator throws on a missing folder, so a folder that was never created counts
    // as empty and tests can compare it with an empty set.
    if (!fs::exists(folder)) return files;
    // Paths are made relative and take forward slashes on every platform, so that expected names
    // such as "sub/c_normal.png" can be written as plain literals.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).generic_u8string());
    return files;
}

// The first list is taken by value, so the caller's options stay unchanged and can be used again
// for the single runs.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes pngPicture(int width, int height, int bits, unsigned seed) {
    return pngFileOf(knownPicture(width, height, 1, bits, 9, seed));
}

Bytes bmpPicture(int width, int height, unsigned seed) {
    return bmpFileOf(knownPicture(width, height, 3, 8, 9, seed));
}

// The bytes of the single run `bumpnorm OPTIONS INPUT BUMPINESS NAME`, with
// NAME in a folder of its own so that only its extension matters.
Bytes singleRun(const std::vector<std::string>& options, const std::string& input, const std::string& bumpiness,
                const std::string& outputName) {
    TempDir scratch;
    const std::string output = scratch.file(outputName);
    const RunResult run = runBumpnormBinary(concat(options, {input, bumpiness, output}));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns bytes. A failed run is recorded and the read below is still tried.
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(output);
}

// Seventeen significant digits bring any double back unchanged when parsed, so the binary gets the
// very bumpiness the test computed: 0.1 becomes 0.10000000000000001. Shorter text could round to a
// neighbouring value and change output bytes. The longest such text is about 24 characters, well
// within the buffer.
std::string exact(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A tree of heightmaps in both formats and every case of extension, with
// files that are not heightmaps beside them.
struct Tree {
    // Must stay the first member: the initializers of the two paths below call dir.path(), and
    // members are initialized in the order of their declaration.
    TempDir dir;
    fs::path root = dir.path() / "textures";
    // The constructor does not create this folder, so the batch under test has to make it,
    // together with the subfolders of a recursive run.
    fs::path out = dir.path() / "normals";

    // The pictures differ in size and seed, so an output made from the wrong input would not match
    // its single run.
    Tree() {
        fs::create_directories(root / "sub" / "deeper");
        writeFile((root / "a.png").string(), pngPicture(7, 5, 8, 1));
        writeFile((root / "B.BMP").string(), bmpPicture(6, 4, 2));
        writeFile((root / "notes.txt").string(), {'h', 'i'});
        writeFile((root / "sub" / "c.png").string(), pngPicture(9, 3, 16, 3));
        writeFile((root / "sub" / "e.Png").string(), pngPicture(4, 4, 8, 4));
        writeFile((root / "sub" / "deeper" / "d.bmp").string(), bmpPicture(3, 8, 5));
    }
    std::string in(const std::string& relative) const { return (root / relative).string(); }
};

// Each case converts a fresh tree in one batch, checks that the run is silent and makes exactly
// the listed files, then repeats each input as a single run with the same options and compares the
// bytes.
TEST(Batch, EqualsSingleRunsFileForFile) {
    struct Case {
        std::vector<std::string> options;  // for the batch and the single runs
        bool recursive;
        // Keyed by output because the keys together are also the complete list of files the batch
        // may leave under the output folder.
        std::map<std::string, std::string> outputs;  // output (under DIR) -> input (under the root)
    };
    // Without --recursive only the two files at the top are expected. The second case keeps each
    // input's format but writes its extension in lower case, so e.Png gives e_normal.png. The
    // third turns the BMP inputs into PNG outputs, which 16 bits need.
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
        // A new tree for each case, since outputs left by the case before would show up in the
        // listing of the folder.
        Tree tree;
        std::vector<std::string> args = concat(c.options, {"--output-dir", tree.out.string(), "--bumpiness", "1.5"});
        if (c.recursive) args.push_back("--recursive");
        args.push_back(tree.root.string());
        const RunResult run = runBumpnormBinary(args);
        // The lambda is called on the spot. It joins the options into one text that tells the
        // cases apart in failure messages.
        const std::string context = "options" + [&] {
            std::string words;
            for (const std::string& w : c.options) words += " " + w;
            return words;
        }();
        EXPECT_EQ(run.status, 0) << context << ": " << run.err;
        EXPECT_EQ(run.err, "") << context;
        EXPECT_EQ(run.out, "") << context;
        std::set<std::string> expected;
        for (const auto& [output, input] : c.outputs) expected.insert(output);
        // Comparing whole sets catches extra files as well as missing ones, such as an output for
        // notes.txt or for a subfolder in a run that is not recursive.
        EXPECT_EQ(filesUnder(tree.out), expected) << context;
        for (const auto& [output, input] : c.outputs) {
            // Only the file name is passed on, because singleRun writes into a scratch folder that
            // has no "sub" in it.
            const std::string name = fs::path(output).filename().string();
            EXPECT_EQ(readFile((tree.out / output).string()), singleRun(c.options, tree.in(input), "1.5", name))
                << context << ": " << output;
        }
    }
}

TEST(Batch, AFailingInputLeavesTheOthersConverted) {
    TempDir dir;
    const fs::path root = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(root);
    writeFile((root / "a.png").string(), pngPicture(5, 5, 8, 1));
    // Half of a PNG file keeps its extension, so the walk of the folder picks it up and it fails
    // only when it is read.
    Bytes broken = pngPicture(5, 5, 8, 2);
    broken.resize(broken.size() / 2);
    writeFile((root / "b.png").string(), broken);
    writeFile((root / "c.bmp").string(), bmpPicture(4, 3, 3));
    // Named on the command line but never created. It still counts as an input: a.png, b.png,
    // c.bmp and this one make the 4 in the last line, and a.png and c.bmp the 2.
    const std::string missing = (dir.path() / "missing.png").string();
    const RunResult run = runBumpnormBinary({"--output-dir", out.string(), "--bumpiness", "2", root.string(), missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line per failed input, in any order, then the count.
    const std::string count = "bumpnorm: converted 2 of 4 heightmaps\n";
    // Has to stop the test: with a shorter text the unsigned subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(run.err.size(), count.size());
    EXPECT_EQ(run.err.substr(run.err.size() - count.size()), count) << run.err;
    const std::string lines = run.err.substr(0, run.err.size() - count.size());
    EXPECT_NE(lines.find("bumpnorm: cannot read heightmap '" + (root / "b.png").string() + "': "), std::string::npos)
        << run.err;
    EXPECT_NE(lines.find("bumpnorm: cannot read heightmap '" + missing + "': "), std::string::npos) << run.err;
    // Together with the two searches above, exactly two line ends mean one line for each failure
    // and nothing else.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << run.err;
    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"a_normal.png", "c_normal.bmp"}));
    EXPECT_EQ(readFile((out / "a_normal.png").string()), singleRun({}, (root / "a.png").string(), "2", "a_normal.png"));
}

// The files a case puts in its folder "in", and the outputs expected under
// "out"; or, for a usage error, the start of its message and no "out".
struct NamingCase {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> args;  // "<in>" and "<out>" stand for the folders
    std::set<std::string> outputs;
    // Holds the message without the closing hint about --help, which the test appends before it
    // compares the whole error text. The folder marks are replaced here too.
    std::string usageError;  // empty: the batch succeeds
};

// Each case gets its own folders and command line. A successful case is judged by the names it
// makes, a refused one by its status, its exact message and the absence of any new file.
TEST(Batch, NamesOutputsAndRefusesClashesAsUsageErrors) {
    const Bytes png = pngPicture(4, 4, 8, 7), bmp = bmpPicture(4, 4, 8);
    // In both clash cases the message names first the path that sorts first, not the one written
    // first: a.PNG comes before a.png since capitals sort lower, and a.bmp before a.png.
    const std::vector<NamingCase> cases = {
        {"suffix", {{"a.png", png}}, {"--suffix", "-n", "<in>"}, {"a-n.png"}, ""},
        {"empty suffix", {{"a.png", png}}, {"--suffix=", "<in>"}, {"a.png"}, ""},
        {"format", {{"a.png", png}, {"b.bmp", bmp}}, {"--format", "bmp", "<in>"}, {"a_normal.bmp", "b_normal.bmp"}, ""},
        {"extension's case", {{"A.PNG", png}, {"b.Bmp", bmp}}, {"<in>"}, {"A_normal.png", "b_normal.bmp"}, ""},
        {"a named file of another extension is read by content",
         {{"h.height", png}},
         {"<in>/h.height"},
         {"h_normal.png"},
         ""},
        {"two inputs, one output",
         {{"a.png", png}, {"a.PNG", png}},
         {"<in>"},
         {},
         "bumpnorm: '<in>/a.PNG' and '<in>/a.png' would both be written to '<out>/a_normal.png'"},
        {"two inputs, one output by --format",
         {{"a.png", png}, {"a.bmp", bmp}},
         {"--format", "png", "<in>"},
         {},
         "bumpnorm: '<in>/a.bmp' and '<in>/a.png' would both be written to '<out>/a_normal.png'"},
        {"an output that is an input",
         {{"a.png", png}},
         {"--output-dir", "<in>", "--suffix", "", "<in>"},
         {},
         "bumpnorm: the output '<in>/a.png' of '<in>/a.png' is one of the inputs"},
        {"an output that is another input",
         {{"a.png", png}, {"a_normal.png", png}},
         {"--output-dir", "<in>", "<in>/a.png", "<in>/a_normal.png"},
         {},
         "bumpnorm: the output '<in>/a_normal.png' of '<in>/a.png' is one of the inputs"},
        {"16 bits into BMP",
         {{"a.bmp", bmp}},
         {"--depth", "16", "<in>"},
         {},
         "bumpnorm: a 16-bit normal map can only be written as PNG, and '<out>/a_normal.bmp' is written as BMP"},
        {"no input", {}, {}, {}, "bumpnorm: no input: a batch needs heightmaps or folders"},
        {"standard input",
         {{"a.png", png}},
         {"<in>", "-"},
         {},
         "bumpnorm: standard input ('-') cannot be an input of a batch"},
    };
    for (const NamingCase& c : cases) {
        if (kWindows && std::string(c.name) == "two inputs, one output") {
            std::cout << "[ skipped  ] " << c.name << ": names that differ only in case are one file on Windows\n";
            continue;
        }
        TempDir dir;
        const fs::path in = dir.path() / "in", out = dir.path() / "out";
        fs::create_directories(in);
        for (const auto& [name, bytes] : c.files) writeFile((in / name).string(), bytes);
        // Replaces every occurrence of both marks, as a message can name the same folder twice.
        // The inner loop searches from the start each time, so it ends only if the inserted path
        // does not itself contain the mark.
        auto substitute = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<in>", in.string()},
                                             std::pair<std::string, std::string>{"<out>", out.string()}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
            return text;
        };
        std::vector<std::string> args = {"--bumpiness", "1"};
        // Cases that give their own --output-dir write into the input folder to provoke a clash
        // with an input. The others get the separate folder.
        if (std::find(c.args.begin(), c.args.end(), "--output-dir") == c.args.end())
            args = concat(args, {"--output-dir", out.string()});
        for (const std::string& arg : c.args) args.push_back(substitute(arg));
        // Taken before the run, so that a refused batch aimed at the input folder can be shown to
        // have added or removed no file there.
        const std::set<std::string> before = filesUnder(in);
        const RunResult run = runBumpnormBinary(args);
        if (c.usageError.empty()) {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
            EXPECT_EQ(filesUnder(out), c.outputs) << c.name;
        } else {
            // Usage errors end with 2, unlike the 1 of a batch in which some input failed.
            EXPECT_EQ(run.status, 2) << c.name;
            // Windows names the files it finds with backslashes.
            auto forwardSlashes = [](std::string text) {
                if (kWindows) std::replace(text.begin(), text.end(), '\\', '/');
                return text;
            };
            // Both sides are converted, since the expected text also contains native paths after
            // the substitution.
            EXPECT_EQ(forwardSlashes(run.err), forwardSlashes(substitute(c.usageError) + " (see bumpnorm --help)\n"))
                << c.name;
            EXPECT_FALSE(fs::exists(out)) << c.name << ": nothing is written";
            EXPECT_EQ(filesUnder(in), before) << c.name;
        }
    }
}

TEST(Batch, AnUnreadableFolderIsOneFailureAndTheWalkGoesOn) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: folder permissions and setpriv";
#else
    Tree tree;
    const fs::path locked = tree.root / "sub";
    // The full command with the binary in front, for runProgram, so that another program can be
    // put before it below.
    std::vector<std::string> command = {BUMPNORM_BINARY, "--output-dir",    tree.out.string(), "--bumpiness", "1",
                                        "--recursive",   tree.root.string()};
    if (::geteuid() == 0) {
        // Root reads any folder: the run is the unprivileged user's.
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root reads any folder, and setpriv is missing: skipped";
        // The unprivileged user must be able to create the output folder here, while in the input
        // root it only needs to list and enter.
        fs::permissions(tree.dir.path(), fs::perms::all);
        fs::permissions(tree.root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Runs the command under a user and group that are not root. Clearing the supplementary
        // groups keeps root's memberships from granting access.
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Locked only after the permissions above are set, and unlocked right after the run, before
    // any check, so that the tree can be walked and removed again however the test ends.
    fs::permissions(locked, fs::perms::none);
    const RunResult run = runProgram(command);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(run.status, 1);
    // The locked folder counts as one failed input beside a.png and B.BMP, hence 2 of 3. The three
    // pictures inside it are never seen and not counted.
    EXPECT_EQ(run.err, "bumpnorm: cannot read folder '" + locked.string() + "': Permission denied\n" +
                           "bumpnorm: converted 2 of 3 heightmaps\n");
    EXPECT_EQ(filesUnder(tree.out), (std::set<std::string>{"a_normal.png", "B_normal.bmp"}));
#endif
}

// The broken file is reached through the folder, by its name, through a "." in the path and
// through a link, and the folder itself is given twice. One failure line and a total of 2 show
// that all of these were taken as one file.
TEST(Batch, ConvertsAFileReachedTwiceOnce) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    writeFile((in / "a.png").string(), pngPicture(4, 4, 8, 1));
    // A broken file counts every time it is converted.
    writeFile((in / "broken.png").string(), Bytes{0x89, 'P', 'N', 'G'});
    // Joining paths does not normalize them, so the "." stays in the argument and the spelling
    // differs from the plain name.
    const std::string viaDot = (in / "." / "broken.png").string();
    std::vector<std::string> args = {"--output-dir", out.string(), "--bumpiness",         "1", in.string(),
                                     (in / "broken.png").string(), viaDot, in.string()};
    // Wine makes no symbolic links.
    if (!kWindows) {
        // The link lies outside the input folder, so it is reached only through its own argument.
        fs::create_symlink(in / "broken.png", dir.path() / "link.png");
        args.push_back((dir.path() / "link.png").string());
    }
    const RunResult run = runBumpnormBinary(args);
    EXPECT_EQ(run.status, 1);
    const std::string count = "bumpnorm: converted 1 of 2 heightmaps\n";
    ASSERT_GE(run.err.size(), count.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - count.size()), count) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_EQ(filesUnder(out), std::set<std::string>{"a_normal.png"});
}

// The output folder lies within the tree being walked. If the walk entered it, a second run would
// take a_normal.png as an input and add sub/normals/a_normal_normal.png below the output folder.
TEST(Batch, LeavesOutAnOutputFolderInsideTheInputs) {
    Tree tree;
    const fs::path out = tree.root / "sub" / "normals";
    const std::vector<std::string> args = {"--output-dir", out.string(),      "--bumpiness", "1",
                                           "--recursive",  tree.root.string()};
    const std::set<std::string> outputs = {"a_normal.png", "B_normal.bmp", "sub/c_normal.png", "sub/e_normal.png",
                                           "sub/deeper/d_normal.bmp"};
    // The first run starts without the output folder, the second finds five pictures in it and
    // must leave the same five names.
    for (int run = 0; run < 2; ++run) {
        const RunResult result = runBumpnormBinary(args);
        EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(filesUnder(out), outputs) << "run " << run;
    }
}

TEST(Batch, UpdateSkipsOutputsNotOlderThanTheirInputs) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    const std::string input = (in / "a.png").string(), output = (out / "a_normal.png").string();
    writeFile(input, pngPicture(6, 6, 8, 1));
    const std::vector<std::string> update = {"--output-dir", out.string(), "--bumpiness", "1", "--update", in.string()};
    // This first run makes the output folder and the reference bytes, so the test cannot go on
    // without it.
    ASSERT_EQ(runBumpnormBinary(update).status, 0);
    const Bytes converted = readFile(output);
    // Not a picture at all, so the content alone tells whether a run replaced the output or
    // skipped it.
    const Bytes stale = {'o', 'l', 'd'};
    const auto inputTime = fs::last_write_time(input);
    struct Case {
        const char* name;
        std::chrono::seconds outputAge;  // output time = input time - age
        bool withUpdate;
        bool replaced;
    };
    // An age of -10 puts the output ten seconds after its input. Age 0 is the boundary: equal
    // times count as up to date. The last case shows that without --update even a newer output is
    // replaced.
    for (const Case& c : {Case{"newer output", std::chrono::seconds(-10), true, false},
                          Case{"output as old as the input", std::chrono::seconds(0), true, false},
                          Case{"older output", std::chrono::seconds(10), true, true},
                          Case{"newer output, without --update", std::chrono::seconds(-10), false, true}}) {
        writeFile(output, stale);
        // Set after the write, which would otherwise move the time to the present.
        fs::last_write_time(output, inputTime - c.outputAge);
        std::vector<std::string> args = update;
        if (!c.withUpdate) args.erase(std::find(args.begin(), args.end(), "--update"));
        const RunResult run = runBumpnormBinary(args);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(readFile(output), c.replaced ? converted : stale) << c.name;
    }
    fs::remove(output);
    EXPECT_EQ(runBumpnormBinary(update).status, 0);
    EXPECT_EQ(readFile(output), converted) << "a missing output is made";
}

// Converts a picture with physical units, then with the bumpiness computed here from the same
// numbers, and expects equal bytes.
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
        // For extent 4, height range 0.3 and width 16 this is 1020 / 4.8 = 212.5; the last case
        // gives exactly 1. The picture's height and bit depth do not enter: the factor is 255 for
        // 16-bit input too. Keep the order of operations, as another rounding could change the
        // bumpiness.
        const double bumpiness =
            (255.0 * std::stod(c.extent)) / (static_cast<double>(c.width) * std::stod(c.heightRange));
        EXPECT_EQ(readFile(output), singleRun({}, input, exact(bumpiness), c.outputName))
            << c.extent << " " << c.heightRange << " at width " << c.width;
    }
}

// One extent serves the whole batch, so pictures of different widths need different values: 765 /
// 4 = 191.25 at width 8, but 765 / 16 = 47.8125 at width 32. A value carried over from one picture
// to the next would show.
TEST(Units, GiveEachPictureOfABatchItsOwnBumpiness) {
    TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in);
    const std::map<std::string, int> widths = {{"small.png", 8}, {"large.png", 32}, {"odd.bmp", 13}};
    // The last letter tells the formats apart: "bmp" ends in p, "png" in g.
    for (const auto& [name, width] : widths)
        writeFile((in / name).string(), name.back() == 'p' ? bmpPicture(width, 5, 2) : pngPicture(width, 5, 8, 2));
    const RunResult run = runBumpnormBinary(
        {"--output-dir", out.string(), "--extent", "3", "--height-range", "0.5", "--kernel", "scharr", in.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [name, width] : widths) {
        const std::string output = fs::path(name).stem().string() + "_normal" + fs::path(name).extension().string();
        const double bumpiness = (255.0 * 3) / (static_cast<double>(width) * 0.5);
        EXPECT_EQ(readFile((out / output).string()),
                  singleRun({"--kernel", "scharr"}, (in / name).string(), exact(bumpiness), output))
            << name;
    }
}

}  // namespace
}  // namespace bumpnorm::testing
