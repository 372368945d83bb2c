// The format table against the places that pick formats by it: the reader
// dispatch by a file's first bytes, the output-name rule, RAW's name rule,
// and the batch's folder scan and output names. Each table of cases covers
// every row, so a row added or changed is checked everywhere at once.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HeightmapFixtures.h"
#include "TestSupport.h"
#include "cli/Arguments.h"
#include "formats/FormatTable.h"
#include "formats/ImageFile.h"
#include "formats/raw/RawReader.h"
#include "formats/tga/TgaFormat.h"
#include "pipeline/Batch.h"

namespace bumpnorm::testing {
namespace {

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// An extension as written in lowercase, uppercase, and with its first letter
// raised (".Png").
std::vector<std::string> spellings(const std::string& extension) {
    std::string mixed = extension;
    mixed[1] = upper(mixed.substr(1, 1))[0];
    return {extension, upper(extension), mixed};
}

std::vector<std::string> extensionsOf(const FormatRow& row) {
    std::vector<std::string> extensions;
    for (const char* extension : row.extensions)
        if (extension != nullptr) extensions.push_back(extension);
    return extensions;
}

// The jobs planBatch makes for the given inputs, by input file name, with no
// --format: which files are taken, and the name and format of each output.
struct PlannedOutput {
    std::string output;
    OutputFormat format;
};
std::map<std::string, PlannedOutput> plannedOutputs(const std::vector<std::string>& inputs, const std::string& outDir) {
    BatchFiles request;
    request.inputs = inputs;
    request.outputDir = outDir;
    BatchPlan plan;
    Error problem;
    EXPECT_TRUE(planBatch(request, plan, problem)) << problem.message;
    std::map<std::string, PlannedOutput> outputs;
    for (const BatchJob& job : plan.jobs) {
        EXPECT_FALSE(job.failure.failed());
        outputs[fs::u8path(job.input).filename().u8string()] = {fs::u8path(job.output).filename().u8string(),
                                                                job.format};
    }
    return outputs;
}

TEST(FormatTable, RowsAreDistinct) {
    std::set<std::string> names, words, extensions;
    for (const FormatRow& row : kFormatTable) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(words.insert(row.word).second) << row.word;
        EXPECT_EQ(std::string(row.word), [&] {
            std::string lower = row.name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }()) << row.name;
        for (const std::string& extension : extensionsOf(row)) {
            EXPECT_TRUE(extensions.insert(extension).second) << extension << " belongs to two formats";
            EXPECT_EQ(extension[0], '.') << extension;
        }
        EXPECT_EQ(row.written, row.output != OutputFormat::kByName) << row.name;
    }
    // No signature starts another format's: the first bytes pick one format.
    for (const FormatRow& a : kFormatTable)
        for (const FormatRow& b : kFormatTable)
            for (std::string_view sa : a.signatures)
                for (std::string_view sb : b.signatures)
                    if (&a != &b && !sa.empty() && !sb.empty()) {
                        EXPECT_NE(sa.substr(0, sb.size()), sb.substr(0, sa.size())) << a.name << " and " << b.name;
                    }
}

// Every extension of every row, in every case: the output-name rule gives the
// written format, refuses the name of a format that is not written, or gives
// BMP; the tool's own list of output names says the same; RAW's and TGA's
// rules take their own alone; and a batch names the output after a written
// format's extension or else PNG.
TEST(FormatTable, ExtensionsChooseTheirFormatInAnyCase) {
    TempDir dir;
    for (const FormatRow& row : kFormatTable) {
        for (const std::string& extension : extensionsOf(row)) {
            for (const std::string& spelled : spellings(extension)) {
                for (const std::string& stem : {std::string("out"), std::string("dir.png/out.bmp")}) {
                    const std::string name = stem + spelled;
                    EXPECT_EQ(formatForOutputName(name), row.written ? row.output : OutputFormat::kBmp) << name;
                    Error refusal;
                    EXPECT_EQ(acceptOutputName(name, refusal), !row.outputNameRefused) << name;
                    EXPECT_EQ(refusal.code, row.outputNameRefused ? ErrorCode::kBadArgument : ErrorCode::kNone) << name;
                    Arguments tool;
                    tool.output = name;
                    const std::optional<OutputFormat> told = outputFormatOf(tool);
                    if (row.outputNameRefused) {
                        EXPECT_EQ(told, std::nullopt) << name;
                    } else {
                        EXPECT_EQ(told, formatForOutputName(name)) << name;
                    }
                    EXPECT_EQ(isRawFileName(name), row.id == FormatId::kRaw) << name;
                    EXPECT_EQ(isTgaFileName(name), row.id == FormatId::kTga) << name;
                }
                const std::string input = dir.file("in" + spelled);
                const auto planned = plannedOutputs({input}, dir.file("out"));
                ASSERT_EQ(planned.size(), 1u) << input;
                const PlannedOutput& output = planned.begin()->second;
                EXPECT_EQ(output.output, "in_normal" + (row.written ? extension : std::string(".png"))) << input;
                EXPECT_EQ(output.format, row.written ? row.output : OutputFormat::kPng) << input;
            }
        }
    }
}

TEST(FormatTable, OtherNamesGiveBmp) {
    for (const char* name :
         {"out",         "out.out",  "out.pn",  "outpng",  "out.png.tmp", "out.png ",    "out.ktx",
          "out.dds2",    "out.",     ".",       "",        "png",         "dir.png/out", "dir.jpg/out",
          "out.jpg.bmp", "out.tgaa", "out.r16", "out.raw", "out.gif2",    "out.jpe"}) {
        EXPECT_EQ(formatForOutputName(name), OutputFormat::kBmp) << name;
        Error error;
        EXPECT_TRUE(acceptOutputName(name, error)) << name << ": " << error.message;
        Arguments tool;
        tool.output = name;
        EXPECT_EQ(outputFormatOf(tool), OutputFormat::kBmp) << name;
    }
}

// The names of picture formats that other programs write and this one does
// not: refused, with the formats written, rather than a BMP under their name.
TEST(FormatTable, NamesOfFormatsNotWrittenAreRefused) {
    std::set<std::string> refused;
    for (const FormatRow& row : kFormatTable) {
        EXPECT_FALSE(row.outputNameRefused && row.written) << row.name;
        if (row.outputNameRefused)
            for (const std::string& extension : extensionsOf(row)) refused.insert(extension);
    }
    EXPECT_EQ(refused, (std::set<std::string>{".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".webp", ".gif"}));
    // The tool's list holds every name the table gives a format or refuses.
    std::set<std::string> named;
    for (const FormatRow& row : kFormatTable)
        if (row.written || row.outputNameRefused)
            for (const std::string& extension : extensionsOf(row)) named.insert(extension);
    std::set<std::string> tools;
    for (const OutputName& name : kOutputNames) tools.insert(name.extension);
    EXPECT_EQ(tools, named);
    // A name does not refuse a folder: "dir.jpg/out.png" is a PNG.
    const struct {
        const char* name;
        const char* format;
    } cases[] = {{"out.jpg", "JPEG"}, {"A.JPEG", "JPEG"}, {"x/out.Tif", "TIFF"}, {"out.tiff", "TIFF"},
                 {"out.EXR", "EXR"},  {"o.gif", "GIF"},   {"o.WebP", "WebP"}};
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(acceptOutputName(c.name, error)) << c.name;
        EXPECT_EQ(error.code, ErrorCode::kBadArgument);
        EXPECT_EQ(error.message, std::string("cannot write '") + c.name + "': " + c.format +
                                     " files are not written; bumpnorm writes BMP, PNG, TGA, DDS and KTX2");
    }
    Error error;
    EXPECT_TRUE(acceptOutputName("dir.jpg/out.png", error)) << error.message;
}

// Each signature, alone and followed by other bytes: the dispatch takes the
// formats that are read; the others are named in the refusal, not read.
TEST(FormatTable, SignaturesPickTheirFormat) {
    for (const FormatRow& row : kFormatTable) {
        // RAW and TGA are chosen by their names; WebP's RIFF container is
        // told apart further in.
        EXPECT_EQ(row.signatures[0].empty(),
                  row.id == FormatId::kRaw || row.id == FormatId::kTga || row.id == FormatId::kWebp)
            << row.name;
        for (std::string_view signature : row.signatures) {
            if (signature.empty()) continue;
            for (const std::uint8_t filler : {0x00, 0xFF}) {
                for (const std::size_t size : {signature.size(), kSignatureBytes}) {
                    std::vector<std::uint8_t> head(size, filler);
                    std::memcpy(head.data(), signature.data(), signature.size());
                    const std::optional<FormatId> read = inputFormatOfContent(head.data(), head.size());
                    const std::optional<OutputFormat> written = formatOfContent(head.data(), head.size());
                    if (row.read) {
                        EXPECT_EQ(read, row.id) << row.name;
                        EXPECT_EQ(written, row.written ? std::optional<OutputFormat>(row.output) : std::nullopt)
                            << row.name;
                    } else {
                        EXPECT_EQ(read, std::nullopt) << row.name;
                        EXPECT_EQ(written, std::nullopt) << row.name;
                        const std::string message = unknownContentMessage(head.data(), head.size());
                        EXPECT_EQ(message.find("not a known picture"), std::string::npos) << message;
                    }
                }
            }
            // One byte short is no longer that format.
            const std::vector<std::uint8_t> cut(signature.begin(), signature.end() - 1);
            EXPECT_EQ(inputFormatOfContent(cut.data(), cut.size()), std::nullopt) << row.name;
        }
    }
    const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    EXPECT_EQ(inputFormatOfContent(gif, sizeof gif), std::nullopt);
    EXPECT_EQ(unknownContentMessage(gif, sizeof gif),
              "a GIF file; bumpnorm reads BMP, PNG, JPEG, TIFF, EXR, RAW and TGA heightmaps");
}

// The tool's own outputs of every written format start with that format's
// signature; TGA, which has none, ends in the TGA 2.0 footer's.
TEST(FormatTable, WrittenFilesStartWithTheirSignature) {
    TempDir dir;
    const std::string input = dir.file("in.bmp");
    writeFile(input, bmpFileOf(knownPicture(5, 4, 3, 8, 9, 1)));
    for (const FormatRow& row : kFormatTable) {
        if (!row.written) continue;
        const std::string output = dir.file(std::string("out") + row.extensions[0]);
        const RunResult run = runBumpnormBinary({input, "2", output});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::uint8_t> bytes = readFile(output);
        if (row.signatures[0].empty()) {
            ASSERT_EQ(row.id, FormatId::kTga);
            ASSERT_GE(bytes.size(), sizeof kTgaFooterSignature);
            EXPECT_EQ(std::string(bytes.end() - sizeof kTgaFooterSignature, bytes.end()),
                      std::string(kTgaFooterSignature, sizeof kTgaFooterSignature));
            continue;
        }
        const FormatRow* found = formatOfSignature(bytes.data(), bytes.size());
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->id, row.id) << row.name;
    }
}

// A folder holding a file for every extension of every row, in every case,
// and files of other names: the batch takes exactly the read formats'.
TEST(FormatTable, BatchScansExactlyTheReadExtensions) {
    std::set<std::string> readExtensions;
    for (const FormatRow& row : kFormatTable)
        if (row.read)
            for (const std::string& extension : extensionsOf(row)) readExtensions.insert(extension);
    EXPECT_EQ(readExtensions, (std::set<std::string>{".bmp", ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".r16",
                                                     ".raw", ".tga"}));

    TempDir dir;
    const fs::path folder = dir.path() / "in";
    fs::create_directories(folder);
    std::set<std::string> expected;
    int n = 0;
    for (const FormatRow& row : kFormatTable) {
        for (const std::string& extension : extensionsOf(row)) {
            for (const std::string& spelled : spellings(extension)) {
                const std::string name = "f" + std::to_string(n++) + spelled;
                writeFile((folder / name).string(), {0});
                if (row.read) expected.insert(name);
            }
        }
    }
    for (const char* other : {"notes.txt", "a.gif", "noext", "png", "a.png.bak", "a.jpe", ".png"})
        writeFile((folder / other).string(), {0});

    std::set<std::string> taken;
    for (const auto& [input, output] : plannedOutputs({folder.string()}, dir.file("out"))) taken.insert(input);
    EXPECT_EQ(taken, expected);
}

}  // namespace
}  // namespace bumpnorm::testing
