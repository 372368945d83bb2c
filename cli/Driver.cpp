#include "cli/Driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "cli/Arguments.h"
#include "cli/CheckCommand.h"
#include "io/FileIo.h"
#include "pipeline/Batch.h"
#include "pipeline/Plan.h"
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

// The run's options from its command line.
Options optionsOf(const Arguments& arguments) {
    Options options;
    options.bumpiness = arguments.bumpiness;
    options.kernel = arguments.kernel;
    options.edges = arguments.edges;
    options.yDown = arguments.yDown;
    options.depth = arguments.depth;
    options.alphaHeight = arguments.alphaHeight;
    options.height = arguments.height;
    options.invert = arguments.invert;
    options.format = arguments.format.value_or(OutputFormat::kByName);
    options.threads = arguments.threads.value_or(0);
    options.fsync = arguments.fsync;
    if (arguments.rawSize) {
        options.rawWidth = arguments.rawSize->first;
        options.rawHeight = arguments.rawSize->second;
    }
    options.rawBigEndian = arguments.rawBigEndian;
    options.dequantize = arguments.dequantize;
    options.compression = arguments.compression.value_or(Compression::kDefault);
    options.mips = arguments.mips.value_or(0);
    // --mips all is asked for as the most levels: the full chain.
    if (arguments.mips && *arguments.mips == 0) options.mips = std::numeric_limits<std::uint32_t>::max();
    options.zstd = arguments.zstd;
    options.ddsLegacy = arguments.ddsLegacy;
    if (arguments.hasUnits()) {
        options.extent = *arguments.extent;
        options.heightRange = *arguments.heightRange;
    }
    if (arguments.batchBumpiness) options.bumpiness = *arguments.batchBumpiness;
    return options;
}

// The words the tool adds to a library message: the option that mends it.
std::string hintFor(const Status& status) {
    const char* hint = "";
    if (status.code == ErrorCode::kNoAlpha) hint = " (--height alpha)";
    if (status.code == ErrorCode::kCompressionCannotHold) hint = " (`--compression none`)";
    if (status.code == ErrorCode::kRawShapeUnknown) hint = " (give its shape with --raw-size WxH)";
    return hint;
}

// Whether a progress line may be drawn on standard error: only a terminal
// shows one, and logs get none of it.
bool standardErrorIsTerminal() {
    return isTerminal(platform::kStandardError);
}

// The progress line of a batch on a terminal: drawn over itself, and wiped
// before any other line is written.
class ProgressLine {
public:
    explicit ProgressLine(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}

    void show(const BatchJobEvent& event) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        // A few redraws a second are enough for the eye, and thousands of
        // small files would otherwise keep the terminal busy.
        if (drawn_ && now - lastDrawn_ < kRedrawInterval) return;
        lastDrawn_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        std::string left = "";
        if (event.done > 0) {
            const double seconds =
                elapsed / static_cast<double>(event.done) * static_cast<double>(event.total - event.done);
            left = ", " + std::to_string(static_cast<long long>(seconds + 0.5)) + " s left";
        }
        std::fprintf(stderr, "\r\033[Kbumpnorm: %zu/%zu%s %s", event.done, event.total, left.c_str(),
                     event.job->input.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    void wipe() {
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    static constexpr std::chrono::milliseconds kRedrawInterval{100};

    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

// A batch (--output-dir): the plan, refused as a whole for a usage error,
// then every conversion, each failure told on a line of its own.
int runBatchOf(const Arguments& arguments) {
    BatchFiles request;
    request.inputs = arguments.inputs;
    request.outputDir = *arguments.outputDir;
    request.suffix = arguments.suffix;
    request.format = arguments.format;
    request.recursive = arguments.recursive;
    request.update = arguments.update;
    BatchPlan plan;
    std::string problem;
    if (!planBatch(request, plan, problem)) {
        complain(problem + " (see bumpnorm --help)");
        return kExitUsage;
    }
    Plan settings;
    Error refused;
    if (!makePlan(optionsOf(arguments), settings, refused)) {
        complain(refused.message + " (see bumpnorm --help)");
        return kExitUsage;
    }
    for (const BatchJob& job : plan.jobs) {
        Plan jobPlan = settings;
        if (job.walkFailure.empty() && !checkOutput(jobPlan, job.format, refused)) {
            if (refused.code == ErrorCode::kOutputCannotHold)
                complain(refused.message + ", and '" + job.output + "' is written as BMP (see bumpnorm --help)");
            else
                complain(refused.message + hintFor({refused.kind(), refused.message, refused.code}) + " ('" +
                         job.output + "') (see bumpnorm --help)");
            return kExitUsage;
        }
    }
    platform::keepFreedMemoryForReuse();
    ProgressLine progress(standardErrorIsTerminal());
    const std::size_t converted = runBatch(plan, settings, arguments.threads.value_or(0), [&](const BatchJobEvent& event) {
        if (event.kind == BatchJobEvent::Kind::kFailed) {
            progress.wipe();
            complain(event.message);
        } else if (event.kind == BatchJobEvent::Kind::kStarted) {
            progress.show(event);
        }
    });
    progress.wipe();
    if (converted == plan.jobs.size()) return kExitSuccess;
    std::fprintf(stderr, "bumpnorm: converted %zu of %zu heightmaps\n", converted, plan.jobs.size());
    return kExitFailure;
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
    if (isCheckRun(argc, argv)) return runCheck(argc, argv);
    const ParsedArguments parsed = parseArguments(argc, argv);
    if (parsed.finished) return finish(*parsed.finished);
    const Arguments& arguments = parsed.arguments;
    if (arguments.isBatch()) return runBatchOf(arguments);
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
    const Status status = convertFile(arguments.heightmap, arguments.output, optionsOf(arguments));
    if (status) return kExitSuccess;
    if (status.kind == ErrorKind::kOptions) {
        complain(status.message + hintFor(status) + " (see bumpnorm --help)");
        return kExitUsage;
    }
    if (status.code == ErrorCode::kOutOfMemory && status.message == "out of memory") {
        // The readers and writers word their own; this is the last line of
        // defence for any other allocation on the way.
        const std::string input = arguments.heightmap == "-" ? "from standard input" : "'" + arguments.heightmap + "'";
        complain("cannot make the normal map of heightmap " + input + ": out of memory");
        return kExitFailure;
    }
    complain(status.message + hintFor(status));
    return kExitFailure;
}

}  // namespace bumpnorm
