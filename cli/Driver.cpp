#include "cli/Driver.h"

#include <locale.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "image/Image.h"
#include "image/ImageFile.h"
#include "normalmap/NormalMap.h"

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
    "  heightmap file   the BMP file to read\n"
    "  bumpiness level  z of the unnormalized normal: larger is flatter (1 is typical)\n"
    "  output file      the BMP file to write; it may be the heightmap itself\n"
    "\n"
    "Options, as the first argument:\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "  --               end of options, for a heightmap whose name begins with --\n"
    "\n"
    "Exit status: 0 when the normal map was written, 1 when a file could not be\n"
    "read or written, 2 for missing or invalid arguments.\n"
    "\n"
    "Example:\n"
    "  bumpnorm rock-height.bmp 2 rock-normal.bmp\n";

int reportFailure(const Error& error, const std::string& context) {
    complain(error.kind == Error::Kind::kOutOfMemory ? error.message : context + ": " + error.message);
    return kExitFailure;
}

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
    Image heightmap;
    Image normalMap;
    int first = 1;  // the first positional argument
    if (argc > 1) {
        const std::string option = argv[1];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsageLine, stdout);
            std::fputs(kHelp, stdout);
            return kExitSuccess;
        }
        if (option == "--version") {
            std::fputs("bumpnorm " BUMPNORM_VERSION "\n", stdout);
            return kExitSuccess;
        }
        if (option == "--") {
            first = 2;
        } else if (option.rfind("--", 0) == 0) {
            complain("unknown option '" + option + "' (see bumpnorm --help)");
            return kExitUsage;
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
    Error error;
    if (!readImage(heightmapPath, heightmap, error))
        return reportFailure(error, "cannot read heightmap '" + heightmapPath + "'");
    if (!generateNormalMap(heightmap, *bumpiness, normalMap))
        return reportFailure(Error::outOfMemory(heightmap.width, heightmap.height), "");
    heightmap.clear();
    WriteOptions options;
    options.format = formatForOutputName(outputPath);
    if (!writeImage(normalMap, outputPath, options, error))
        return reportFailure(error, "cannot write '" + outputPath + "'");
    return kExitSuccess;
}

}  // namespace bumpnorm
