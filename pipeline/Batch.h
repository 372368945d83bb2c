#pragma once

// Batch runs: many heightmaps converted by one process, each exactly as a
// single run would convert it (convertHeightmap, the same bytes, the same
// atomic replacement of its output). This is a runner over files beside the
// pipeline: it names the outputs, drops what is reached twice, and shares the
// processors among the conversions. The library's runBatch
// (bumpnorm/bumpnorm.h, api/Batch.cpp) is its way in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "formats/ImageFile.h"
#include "pipeline/Convert.h"
#include "pipeline/Plan.h"

namespace bumpnorm {

// A folder's files are taken as inputs by their extension, in any case: the
// extensions of the formats read (formats/FormatTable.h). Any other file
// there is left alone. An output keeps its input's extension when it is one
// of a format written, and is PNG otherwise.

// What a batch is asked to do (the record behind the library's BatchRequest).
struct BatchFiles {
    std::vector<std::string> inputs;  // files and folders, as given
    std::string outputDir;
    std::string suffix = "_normal";
    std::optional<OutputFormat> format;  // nothing: by each input's extension
    bool recursive = false;            // folders' subfolders, mirrored under outputDir
    bool update = false;               // skip outputs not older than their inputs
};

// One conversion of the batch.
struct BatchJob {
    std::string input;   // as reached: the word given, or folder/relative
    std::string output;  // outputDir/relative/stem + suffix + extension
    OutputFormat format = OutputFormat::kPng;
    std::uintmax_t inputBytes = 0;  // 0 when unknown; guides the thread share
    // A problem found while walking (a folder that cannot be read): the job
    // fails with this error and converts nothing.
    Error walkFailure;
};

struct BatchPlan {
    std::vector<BatchJob> jobs;
    std::size_t skipped = 0;  // inputs left out by `update`
};

// The jobs of a request, each distinct input file once. False, with problem
// set (ErrorCode::kBadArgument, a one-line message), for a request that must
// write nothing: no input, standard input among them, two inputs with one
// output, or an output that is one of the inputs.
bool planBatch(const BatchFiles& request, BatchPlan& plan, Error& problem);

// What a running batch reports, one event at a time (never two at once).
struct BatchJobEvent {
    enum class Kind { kStarted, kFinished, kFailed };
    Kind kind = Kind::kStarted;
    const BatchJob* job = nullptr;
    Error error;           // kFailed: why, its message one line naming the file
    std::size_t done = 0;  // jobs finished so far, failures included
    std::size_t total = 0;
};

// Converts every job under settings (whose format is replaced by each job's),
// in parallel over `processors` processors (0: those this process may run
// on): a pool of workers takes the jobs one by one, small pictures on one
// thread each and large ones on a share of the processors that stand idle.
// Returns how many jobs succeeded.
std::size_t runBatch(const BatchPlan& plan, const Plan& settings, unsigned processors,
                     const std::function<void(const BatchJobEvent&)>& report);

}  // namespace bumpnorm
