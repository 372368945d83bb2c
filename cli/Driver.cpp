#include "cli/Driver.h"

#include <locale.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "cli/Arguments.h"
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

int finish(const ArgumentsOutcome& outcome) {
    std::fputs(outcome.outputText.c_str(), stdout);
    std::fputs(outcome.errorText.c_str(), stderr);
    return outcome.exitStatus;
}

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
    const ParsedArguments parsed = parseArguments(argc, argv);
    if (parsed.finished) return finish(*parsed.finished);
    const Arguments& arguments = parsed.arguments;
    if (const std::optional<ArgumentsOutcome> refused = checkOutputFormat(arguments)) return finish(*refused);
    const std::string& heightmapPath = arguments.heightmap;
    const std::string& outputPath = arguments.output;
    const double bumpiness = arguments.bumpiness;

    Error error;
    if (!readImage(heightmapPath, heightmap, error))
        return reportFailure(error, "cannot read heightmap '" + heightmapPath + "'");
    if (!generateNormalMap(heightmap, bumpiness, normalMap))
        return reportFailure(Error::outOfMemory(heightmap.width, heightmap.height), "");
    heightmap.clear();
    if (!writeImage(normalMap, outputPath, {}, error)) return reportFailure(error, "cannot write '" + outputPath + "'");
    return kExitSuccess;
}

}  // namespace bumpnorm
