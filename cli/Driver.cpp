#include "cli/Driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "cli/Arguments.h"
#include "cli/CheckCommand.h"
#include "cli/ExitStatus.h"
#include "io/FileIo.h"
#include "pipeline/Batch.h"
#include "pipeline/Pipeline.h"
#include "platform/Platform.h"

namespace bumpnorm {
namespace {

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
    if (arguments.rawSize) {
        settings.raw.enabled = true;
        settings.raw.width = arguments.rawSize->first;
        settings.raw.height = arguments.rawSize->second;
    }
    settings.raw.bigEndian = arguments.rawBigEndian;
    settings.dequantize = arguments.dequantize;
    settings.compression = arguments.compression;
    settings.mips = arguments.mips;
    settings.zstd = arguments.zstd;
    settings.ddsLegacy = arguments.ddsLegacy;
    if (arguments.hasUnits()) {
        settings.units.extent = *arguments.extent;
        settings.units.heightRange = *arguments.heightRange;
    }
    if (arguments.batchBumpiness) settings.normal.bumpiness = *arguments.batchBumpiness;
    return settings;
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
    const ConvertSettings settings = settingsOf(arguments);
    for (const BatchJob& job : plan.jobs) {
        Error refused;
        if (job.walkFailure.empty() &&
            !checkOutputFormat(settings.normal.depth, settings.normal.alphaHeight, job.format, refused)) {
            complain(refused.message + ", and '" + job.output + "' is written as BMP (see bumpnorm --help)");
            return kExitUsage;
        }
        if (job.walkFailure.empty() && !checkTextureSettings(settings, job.format, refused)) {
            complain(refused.message + " ('" + job.output + "') (see bumpnorm --help)");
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
    Error error;
    ConvertOutcome outcome = ConvertOutcome::kFailed;
    try {
        outcome = convertHeightmap(arguments.heightmap, arguments.output, settingsOf(arguments), error);
    } catch (const std::bad_alloc&) {
        // The readers and writers report their own; this is the last line
        // of defence for any other allocation on the way.
        const std::string input = arguments.heightmap == "-" ? "from standard input" : "'" + arguments.heightmap + "'";
        error = {ErrorCode::kOutOfMemory, "cannot make the normal map of heightmap " + input + ": out of memory"};
    }
    switch (outcome) {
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
