#pragma once

// Batch runs: many heightmaps converted by one process, each exactly as a
// single run would convert it (convertHeightmap, the same bytes, the same
// atomic replacement of its output). This is a runner over files beside the
// pipeline: it names the outputs, leaves out what is reached twice, what the
// batch itself writes and what the caller's globs leave out, takes its shard
// of the rest, and shares the processors among the conversions. The
// library's runBatch (bumpnorm/bumpnorm.h, api/Batch.cpp) is its way in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/Sha256.h"
#include "formats/ImageFile.h"
#include "pipeline/Convert.h"
#include "pipeline/Plan.h"

namespace bumpnorm {

// A folder's files are taken as inputs by their extension, in any case: the
// extensions of the formats read (formats/FormatTable.h). Any other file
// there is left alone. An output keeps its input's extension when it is one
// of a format written, and is PNG otherwise.
//
// Every input has a relative path: for a file found in a folder, its path
// below that folder ("sub/a.png", always with '/'); for a file named as an
// input, its name. Globs, shards and the manifest go by it.

// What a batch is asked to do (the record behind the library's BatchRequest).
struct BatchFiles {
    std::vector<std::string> inputs;  // files and folders, as given
    std::string outputDir;
    std::string suffix = "_normal";
    std::optional<OutputFormat> format;  // nothing: by each input's extension
    bool recursive = false;              // folders' subfolders, mirrored under outputDir
    bool update = false;                 // skip outputs not older than their inputs
    // Globs over the relative path (globMatches): an input is taken when it
    // matches an include, or there is none, and matches no exclude.
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    // This run's share of the inputs: those whose position k in the list of
    // inputs sorted by relative path has k mod shardCount = shardIndex - 1.
    std::uint32_t shardIndex = 1;
    std::uint32_t shardCount = 1;
    std::string manifest;  // a JSON file written after the run; empty: none
};

// Whether path (relative, with '/') matches glob: '*' stands for any run of
// characters within one folder's name, '?' for one character other than '/',
// "**" for any run of characters across folders, and "**/" for no folder or
// any number of them; every other character stands for itself, in its case.
bool globMatches(const std::string& glob, const std::string& path);

// One input of the batch.
struct BatchJob {
    std::string input;       // as reached: the word given, or folder/relative
    std::string relative;    // its relative path
    std::string output;      // outputDir/relative folder/stem + suffix + extension
    std::string outputName;  // the output below outputDir, with '/'
    OutputFormat format = OutputFormat::kPng;
    std::uintmax_t inputBytes = 0;  // 0 when unknown; guides the thread share
    // A failure known before anything is converted: a folder that cannot be
    // read, or an output that two inputs would both be written to. The job
    // fails with it and converts nothing.
    Error failure;
};

struct BatchPlan {
    std::vector<BatchJob> jobs;      // the conversions, in the order reached
    std::vector<BatchJob> upToDate;  // inputs left out by `update`
};

// The jobs of a request, each distinct input file once. False, with problem
// set (a kOptions code, a one-line message), for a request that must write
// nothing: no input, standard input among them, a shard that does not
// exist, or an output that is one of the inputs.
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

// What the manifest tells of a file: its size, modification time and digest.
struct FileFacts {
    bool known = false;  // false: it could not be read
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    Sha256Digest sha256{};
};

// The facts of a regular file, read to its end.
FileFacts factsOf(const std::string& path);

// What became of one input.
struct BatchRecord {
    enum class State { kNotStarted, kConverted, kFailed, kUpToDate };
    State state = State::kNotStarted;
    Error error;  // kFailed
    FileFacts input;
    FileFacts output;  // kConverted and kUpToDate
};

struct BatchOutcome {
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t notStarted = 0;  // jobs left when the batch stopped early
    // The failure that stopped the batch before its end: a full disk (or a
    // quota, or a file-size limit: ErrorCode::kDiskFull), after which no job
    // starts. Not set when every job ran.
    Error stop;
    // With facts asked for: one record per job, then one per up-to-date
    // input, in the plan's order.
    std::vector<BatchRecord> jobs;
    std::vector<BatchRecord> upToDate;
};

// Converts every job under settings (whose format is replaced by each job's),
// in parallel over `processors` processors (0: those this process may run
// on): a pool of one worker per processor takes the jobs one by one, largest
// first among those a single run would give several threads. A job runs on
// one thread while there are enough jobs to fill the processors, and on more
// (up to what a single run would take) where one would leave processors
// idle. A full disk stops the batch: no job starts after it. With facts,
// each input and output is read again for the manifest.
BatchOutcome runBatch(const BatchPlan& plan, const Plan& settings, unsigned processors, bool facts,
                      const std::function<void(const BatchJobEvent&)>& report);

}  // namespace bumpnorm
