#include "cli/Driver.h"

#include <locale.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "image/Image.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void complain(const std::string& message) {
    std::fprintf(stderr, "bumpnorm: %s\n", message.c_str());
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
    if (argc < 4) {
        std::fputs(kUsageLine, stdout);
        return kExitUsage;
    }
    const std::string heightmapPath = argv[1];
    const std::string bumpinessText = argv[2];
    const std::string outputPath = argv[3];

    const std::optional<double> bumpiness = parseBumpiness(bumpinessText);
    if (!bumpiness) {
        complain("bumpiness level '" + bumpinessText + "' is not a number");
        return kExitUsage;
    }
    Error error;
    if (!heightmap.loadBmp(heightmapPath, error))
        return reportFailure(error, "cannot read heightmap '" + heightmapPath + "'");
    if (!generateNormalMap(heightmap, *bumpiness, normalMap))
        return reportFailure(Error::outOfMemory(heightmap.width, heightmap.height), "");
    heightmap.clear();
    if (!normalMap.saveBmp(outputPath, error)) return reportFailure(error, "cannot write '" + outputPath + "'");
    return kExitSuccess;
}

}  // namespace bumpnorm
