#include "cli/Driver.h"

#include <locale.h>
#include <unistd.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "image/FileIo.h"
#include "pipeline/Pipeline.h"

namespace bumpnorm {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void complain(const std::string& message) {
    std::fprintf(stderr, "bumpnorm: %s\n", message.c_str());
}

constexpr const char* kHelp =
    "\n"
    "Turns a BMP heightmap (the red channel is the height) into a tangent-space\n"
    "normal map, written as an uncompressed 24-bit BMP of the same size: x in red,\n"
    "y in green (pointing up the picture), z in blue. Neighbours wrap around the\n"
    "edges, so a heightmap that tiles gives a normal map that tiles.\n"
    "\n"
    "Arguments:\n"
    "  heightmap file   the BMP file to read, or - for standard input\n"
    "  bumpiness level  z of the unnormalized normal: larger is flatter (1 is typical)\n"
    "  output file      the BMP file to write, or - for standard output; it may be\n"
    "                   the heightmap itself\n"
    "\n"
    "Options, before the other arguments:\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "  --fsync          sync the output to the disk before it replaces the old one\n"
    "  --               end of options, for a heightmap whose name begins with --\n"
    "\n"
    "Exit status: 0 when the normal map was written, 1 when a file could not be\n"
    "read or written, 2 for missing or invalid arguments.\n"
    "\n"
    "Example:\n"
    "  bumpnorm rock-height.bmp 2 rock-normal.bmp\n";

}  // namespace

std::optional<double> parseBumpiness(const std::string& text) {
    // The C locale's decimal point, whatever the environment's locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = cLocale ? strtod_l(begin, &end, cLocale) : std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    while (isSpace(*end)) ++end;
    if (*end != '\0' || static_cast<std::size_t>(end - begin) != text.size()) return std::nullopt;
    return value;
}

int runBumpnorm(int argc, const char* const* argv) {
    int first = 1;  // the first positional argument
    WriteOptions writeOptions;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsageLine, stdout);
            std::fputs(kHelp, stdout);
            return kExitSuccess;
        }
        if (option == "--version") {
            std::fputs("bumpnorm " BUMPNORM_VERSION "\n", stdout);
            return kExitSuccess;
        }
        if (option == "--fsync") {
            writeOptions.output.fsync = true;
        } else if (option == "--") {
            ++first;
            break;
        } else if (option.rfind("--", 0) == 0) {
            complain("unknown option '" + option + "' (see bumpnorm --help)");
            return kExitUsage;
        } else {
            break;
        }
    }
    if (argc - first < 3) {
        std::fputs(kUsageLine, stdout);
        return kExitUsage;
    }
    const std::string heightmapPath = argv[first];
    const std::string bumpinessText = argv[first + 1];
    const std::string outputPath = argv[first + 2];

    const std::optional<double> bumpiness = parseBumpiness(bumpinessText);
    if (!bumpiness) {
        complain("bumpiness level '" + bumpinessText + "' is not a number");
        return kExitUsage;
    }
    // As compressors do: a picture is neither typed in nor shown as text.
    if (heightmapPath == "-" && isTerminal(STDIN_FILENO)) {
        complain("standard input is a terminal: give a heightmap file or redirect it (see bumpnorm --help)");
        return kExitUsage;
    }
    if (outputPath == "-" && isTerminal(STDOUT_FILENO)) {
        complain("standard output is a terminal: give an output file or redirect it (see bumpnorm --help)");
        return kExitUsage;
    }
    ConvertSettings settings;
    settings.normal.bumpiness = *bumpiness;
    settings.output = writeOptions.output;
    Error error;
    switch (convertHeightmap(heightmapPath, outputPath, settings, error)) {
        case ConvertOutcome::kDone:
            break;
        case ConvertOutcome::kBadSettings:
            complain(error.message + " (see bumpnorm --help)");
            return kExitUsage;
        case ConvertOutcome::kFailed:
            complain(error.message);
            return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace bumpnorm
