#include "cli/Driver.h"

#include <cstdio>
#include <cstdlib>

#include "cli/Arguments.h"
#include "image/FileIo.h"
#include "pipeline/Pipeline.h"
#include "platform/Platform.h"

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

// The run's settings from its command line.
ConvertSettings settingsOf(const Arguments& arguments) {
    ConvertSettings settings;
    settings.normal.bumpiness = arguments.bumpiness;
    settings.normal.kernel = arguments.kernel;
    settings.normal.edges = arguments.edges;
    settings.normal.yDown = arguments.yDown;
    settings.normal.depth = arguments.depth;
    settings.normal.alphaHeight = arguments.alphaHeight;
    settings.height = arguments.height;
    settings.invert = arguments.invert;
    settings.format = arguments.format;
    settings.threads = arguments.threads.value_or(0);
    settings.output.fsync = arguments.fsync;
    return settings;
}

}  // namespace

std::optional<double> parseBumpiness(const std::string& text) {
    // The C locale's decimal point, whatever the environment's locale says.
    const char* begin = text.c_str();
    const char* end = nullptr;
    const double value = platform::parseDouble(begin, &end);
    if (end == begin) return std::nullopt;
    while (isSpace(*end)) ++end;
    if (*end != '\0' || static_cast<std::size_t>(end - begin) != text.size()) return std::nullopt;
    return value;
}

int runBumpnorm(int argc, const char* const* argv) {
    const ParsedArguments parsed = parseArguments(argc, argv);
    if (parsed.finished) return finish(*parsed.finished);
    const Arguments& arguments = parsed.arguments;
    if (const std::optional<ArgumentsOutcome> refused = checkOutputFormat(arguments)) return finish(*refused);
    // As compressors do: a picture is neither typed in nor shown as text.
    if (arguments.heightmap == "-" && isTerminal(platform::kStandardInput)) {
        complain("standard input is a terminal: give a heightmap file or redirect it (see bumpnorm --help)");
        return kExitUsage;
    }
    if (arguments.output == "-" && isTerminal(platform::kStandardOutput)) {
        complain("standard output is a terminal: give an output file or redirect it (see bumpnorm --help)");
        return kExitUsage;
    }
    Error error;
    switch (convertHeightmap(arguments.heightmap, arguments.output, settingsOf(arguments), error)) {
        case ConvertOutcome::kDone:
            return kExitSuccess;
        case ConvertOutcome::kBadSettings:
            complain(error.message + " (see bumpnorm --help)");
            return kExitUsage;
        case ConvertOutcome::kFailed:
            complain(error.message);
            return kExitFailure;
    }
    return kExitFailure;
}

}  // namespace bumpnorm
