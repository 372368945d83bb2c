#pragma once

// The command line of one run: three positional words (heightmap, bumpiness,
// output), two with physical units (heightmap, output), or with --output-dir
// a batch whose every positional word is an input; options may stand
// anywhere among them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/ImageFile.h"
#include "normalmap/NormalOptions.h"
#include "texture/MipChain.h"

namespace bumpnorm {

struct Arguments {
    std::string heightmap;
    std::string bumpinessText;  // as given, for messages
    double bumpiness = 0.0;
    std::string output;

    SlopeKernel kernel = SlopeKernel::kCentral;
    EdgeMode edges = EdgeMode::kWrap;
    bool yDown = false;
    HeightSource height = HeightSource::kRed;
    bool invert = false;
    int depth = 8;                     // bits per output sample: 8 or 16
    std::optional<OutputFormat> format;  // nothing: chosen by the output's name
    bool alphaHeight = false;          // `--alpha height`
    std::optional<unsigned> threads;   // nothing: as many as the picture repays
    bool fsync = false;
    std::optional<std::pair<std::int32_t, std::int32_t>> rawSize;  // `--raw-size WxH`
    bool rawBigEndian = false;
    bool dequantize = false;
    // DDS and KTX2 only; nothing: BC5, and the full chain.
    std::optional<Compression> compression;
    std::optional<std::uint32_t> mips;  // 0: `--mips all`
    bool zstd = false;
    bool ddsLegacy = false;

    // Physical units (--extent, --height-range): both or neither, and then
    // the bumpiness comes from each picture's width.
    std::optional<double> extent;
    std::optional<double> heightRange;

    // A batch run (--output-dir): inputs are files or folders.
    std::optional<std::string> outputDir;
    std::vector<std::string> inputs;
    std::optional<double> batchBumpiness;  // --bumpiness
    std::string suffix = "_normal";
    bool recursive = false;
    bool update = false;

    bool help = false;
    bool version = false;

    bool hasUnits() const { return extent.has_value(); }
    bool isBatch() const { return outputDir.has_value(); }
};

// How a run ends without doing any work: its exit status and what it prints.
// errorText is empty or one whole line ending in '\n'.
struct ArgumentsOutcome {
    int exitStatus = 0;
    std::string outputText;
    std::string errorText;
};

// Either the arguments of a run, or the way the run ends at once (help,
// version, usage line, or a usage error).
struct ParsedArguments {
    Arguments arguments;
    std::optional<ArgumentsOutcome> finished;
};

// Reads argv[1..argc). Only words that begin with "--", and "-h", are
// options; every other word is positional, so "-1", "-.5", "-inf" stay
// numbers and "-x.bmp" stays a file name. "--" ends the options.
ParsedArguments parseArguments(int argc, const char* const* argv);

// The format the output is written in: --format, else by the output's name.
OutputFormat outputFormatOf(const Arguments& arguments);

// The refusals that depend on the output format (16-bit samples and a height
// alpha need PNG or an uncompressed texture; texture options need a texture
// format), to be asked once the arguments are parsed. Nothing when
// the run may go on.
std::optional<ArgumentsOutcome> checkOutputFormat(const Arguments& arguments);

}  // namespace bumpnorm
