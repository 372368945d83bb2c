#include "pipeline/Batch.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/Parallel.h"
#include "formats/FormatTable.h"
#include "io/FileIo.h"
#include "platform/InterruptCleanup.h"

namespace bumpnorm {
namespace {

namespace fs = std::filesystem;

// A file's bytes stand for about one pixel's work each (a PNG's pixels are
// compressed, a BMP's hold one to four bytes): work enough for a thread of
// its own per kMinPixelsPerThread, as single runs decide.
constexpr std::uint64_t kWorkPerInputByte = 8;

bool isReadableName(const fs::path& path) {
    const FormatRow* row = formatOfExtension(path.extension().u8string());
    return row != nullptr && row->read;
}

// The first extension of the format written as format; PNG's for kByName.
const char* extensionOf(OutputFormat format) {
    const FormatRow* row = formatWrittenAs(format);
    return (row != nullptr ? *row : formatRow(FormatId::kPng)).extensions[0];
}

// An output's extension (lowercase, with the dot) and format.
struct WrittenExtension {
    const char* extension;
    OutputFormat format;
};

// The output's extension and format: --format's, else the input's own when
// the tool writes it, else PNG.
WrittenExtension outputKindFor(const fs::path& input, const std::optional<OutputFormat>& format) {
    if (format) return {extensionOf(*format), *format};
    const std::string extension = input.extension().u8string();
    const FormatRow* row = formatOfExtension(extension);
    if (row != nullptr && row->written) return {extensionOfRow(*row, extension), row->output};
    return {extensionOf(OutputFormat::kPng), OutputFormat::kPng};
}

// Every extension the batch may give an output (lowercase, with the dot).
std::set<std::string> extensionsWritten(const std::optional<OutputFormat>& format) {
    if (format) return {extensionOf(*format)};
    std::set<std::string> extensions = {extensionOf(OutputFormat::kPng)};
    for (const FormatRow& row : kFormatTable)
        if (row.read && row.written)
            for (const char* extension : row.extensions)
                if (extension != nullptr) extensions.insert(extension);
    return extensions;
}

std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Whether a file's name is one this batch gives its outputs: a stem that
// ends in the suffix after at least one character, and an extension
// written. With no suffix every name would be, and none is taken for one.
bool hasOutputName(const fs::path& file, const std::string& suffix, const std::set<std::string>& extensions) {
    if (suffix.empty()) return false;
    if (extensions.count(lowercase(file.extension().u8string())) == 0) return false;
    const std::string stem = file.stem().u8string();
    return stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The error of a failed call of std::filesystem, its code by the errno value
// the failure stands for.
Error errorOf(const std::error_code& failure, std::string message, bool writing) {
    const std::error_condition condition = failure.default_error_condition();
    const int errnoValue = condition.category() == std::generic_category() ? condition.value() : 0;
    return Error::system(errnoValue, std::move(message), writing);
}

// One file that a word reaches: the path to read, the folder under the
// output directory its output goes to, its relative path and its size when
// known.
struct Reached {
    fs::path input;
    fs::path relativeFolder;
    std::string relative;
    std::uintmax_t bytes = 0;
    Error walkFailure;
};

// The same file under any of its names: the path with every link resolved,
// or for a path that cannot be resolved (a missing file) its absolute form.
std::string identityOf(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (!error) return resolved.u8string();
    resolved = fs::absolute(path, error);
    return (error ? path : resolved).lexically_normal().u8string();
}

std::string relativeText(const fs::path& relativeFolder, const fs::path& name) {
    return (relativeFolder / name).generic_u8string();
}

// The files of a folder with a readable extension, in the order of their
// paths; with recursive, those of its subfolders too, except the output
// folder (resolved) when it lies inside: last run's outputs are not inputs.
// Links to folders are not followed, so a loop of links is no trouble. A
// folder that cannot be read is one failure, and the walk goes on.
void walkFolder(const fs::path& top, bool recursive, const std::string& outputFolder, std::vector<Reached>& reached) {
    std::vector<Reached> found;
    std::vector<Reached> failures;
    std::vector<fs::path> pending = {top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        fs::path relativeFolder = folder.lexically_relative(top);
        if (relativeFolder == ".") relativeFolder.clear();
        std::error_code error;
        fs::directory_iterator it(folder, fs::directory_options::none, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code ignored;
            const fs::directory_entry& entry = *it;
            if (!entry.is_symlink(ignored) && entry.is_directory(ignored)) {
                if (recursive && identityOf(entry.path()) != outputFolder) pending.push_back(entry.path());
                continue;
            }
            if (!isReadableName(entry.path()) || !entry.is_regular_file(ignored)) continue;
            Reached file;
            file.input = entry.path();
            file.relativeFolder = relativeFolder;
            file.relative = relativeText(relativeFolder, entry.path().filename());
            file.bytes = entry.file_size(ignored);
            found.push_back(std::move(file));
        }
        if (error) {
            Reached failure;
            failure.input = folder;
            failure.relative = relativeFolder.empty() ? folder.generic_u8string() : relativeFolder.generic_u8string();
            failure.walkFailure =
                errorOf(error, "cannot read folder '" + folder.u8string() + "': " + error.message(), false);
            failures.push_back(std::move(failure));
        }
    }
    auto byPath = [](const Reached& a, const Reached& b) { return a.input < b.input; };
    std::sort(found.begin(), found.end(), byPath);
    std::sort(failures.begin(), failures.end(), byPath);
    reached.insert(reached.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    reached.insert(reached.end(), std::make_move_iterator(failures.begin()), std::make_move_iterator(failures.end()));
}

std::vector<Reached> reachedBy(const BatchFiles& request, const std::string& outputFolder) {
    std::vector<Reached> reached;
    for (const std::string& word : request.inputs) {
        const fs::path path = fs::u8path(word);
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (fs::is_directory(status)) {
            walkFolder(path, request.recursive, outputFolder, reached);
            continue;
        }
        Reached file;
        file.input = path;
        file.relative = path.filename().generic_u8string();
        file.bytes = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
        if (error) file.bytes = 0;
        reached.push_back(std::move(file));
    }
    return reached;
}

std::string inQuotes(const fs::path& path) {
    return "'" + path.u8string() + "'";
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string listInQuotes(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += i + 1 == paths.size() ? " and " : ", ";
        text += inQuotes(fs::u8path(paths[i]));
    }
    return text;
}

// Whether the output exists and is not older than its input, as make decides.
bool isUpToDate(const fs::path& input, const fs::path& output) {
    std::error_code error;
    const fs::file_time_type outputTime = fs::last_write_time(output, error);
    if (error) return false;
    const fs::file_time_type inputTime = fs::last_write_time(input, error);
    return !error && outputTime >= inputTime;
}

std::uint64_t workOf(const BatchJob& job) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(job.inputBytes) * kWorkPerInputByte);
}

// The threads a single run would give the job, on at most `processors`.
unsigned threadsWanted(const BatchJob& job, unsigned processors) {
    const unsigned wanted = threadsFor(workOf(job), 0);
    return std::max(1u, std::min(wanted, processors));
}

// The folders the outputs go to, created before any conversion starts; the
// error for each that could not be made.
std::map<std::string, Error> makeOutputFolders(const BatchPlan& plan) {
    std::set<std::string> folders;
    for (const BatchJob& job : plan.jobs)
        if (!job.failure.failed()) folders.insert(fs::u8path(job.output).parent_path().u8string());
    std::map<std::string, Error> failures;
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        std::error_code error;
        fs::create_directories(fs::u8path(folder), error);
        if (error) failures[folder] = errorOf(error, "cannot create folder '" + folder + "': " + error.message(), true);
    }
    return failures;
}

// The order the jobs start in: pictures that want several threads first,
// largest first, so that they do not finish last alone; then the others in
// the order given.
std::vector<std::size_t> startingOrder(const BatchPlan& plan, unsigned processors) {
    std::vector<std::size_t> order(plan.jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto large = std::stable_partition(
        order.begin(), order.end(), [&](std::size_t i) { return threadsWanted(plan.jobs[i], processors) > 1; });
    std::stable_sort(order.begin(), large,
                     [&](std::size_t a, std::size_t b) { return plan.jobs[a].inputBytes > plan.jobs[b].inputBytes; });
    return order;
}

// The pool's shared state: the next job to start, the work not yet done,
// the threads in use, and whether a full disk has stopped the batch.
//
// Each worker runs one job at a time, so that as many pictures as there are
// processors are converted side by side, whatever their sizes: a conversion
// on one thread keeps its processor busy, where one picture spread over
// several threads waits on the steps that do not split (decoding, above
// all). A job gets more threads where one thread would leave processors
// idle: when it holds more than a processor's share of the work left (a
// large picture among small ones, a few large ones), when processors stand
// idle with fewer jobs left to start than them, and when it is the last to
// start. Threads may then outnumber the processors for a while, as single
// runs side by side would.
class JobQueue {
public:
    JobQueue(const BatchPlan& plan, std::vector<std::size_t> order, unsigned processors,
             const std::function<void(const BatchJobEvent&)>& report)
        : plan_(plan), order_(std::move(order)), processors_(processors), given_(plan.jobs.size(), 0), report_(report) {
        for (const BatchJob& job : plan_.jobs) workLeft_ += workOf(job);
    }

    // The next job and the threads it may use; false when none is left or
    // the batch has stopped.
    bool take(std::size_t& index, unsigned& threads) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ == order_.size() || stop_.failed()) return false;
        index = order_[next_++];
        const BatchJob& job = plan_.jobs[index];
        threads = threadsOf(job);
        given_[index] = threads;
        inUse_ += threads;
        tell(BatchJobEvent::Kind::kStarted, &job, Error());
        return true;
    }

    // A job done: succeeded unless error is set.
    void give(std::size_t index, Error error) {
        std::lock_guard<std::mutex> lock(mutex_);
        const BatchJob& job = plan_.jobs[index];
        workLeft_ -= workOf(job);
        inUse_ -= given_[index];
        ++done_;
        const bool succeeded = !error.failed();
        if (succeeded) {
            ++outcome_.converted;
        } else {
            ++outcome_.failed;
            if (error.code == ErrorCode::kDiskFull && !stop_.failed()) stop_ = error;
        }
        tell(succeeded ? BatchJobEvent::Kind::kFinished : BatchJobEvent::Kind::kFailed, &job, std::move(error));
    }

    // The counts, once every worker is done.
    BatchOutcome finish() {
        outcome_.notStarted = order_.size() - next_;
        outcome_.stop = stop_;
        return std::move(outcome_);
    }

    // The jobs never started, once every worker is done.
    std::vector<std::size_t> notStarted() const {
        return {order_.begin() + static_cast<std::ptrdiff_t>(next_), order_.end()};
    }

private:
    // The threads of a job about to start: its share of the work left, in
    // processors, or an even split of the idle processors among the jobs
    // yet to start, whichever is more; at least one, at most what a single
    // run would take, and that for the last job to start.
    unsigned threadsOf(const BatchJob& job) const {
        const std::uint64_t wanted = threadsWanted(job, processors_);
        if (next_ == order_.size()) return static_cast<unsigned>(wanted);
        const std::uint64_t share = (workOf(job) * processors_ + workLeft_ - 1) / workLeft_;
        const std::uint64_t idle = inUse_ < processors_ ? processors_ - inUse_ : 0;
        const std::uint64_t split = idle / (order_.size() - next_ + 1);
        return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min(wanted, std::max(share, split))));
    }

    void tell(BatchJobEvent::Kind kind, const BatchJob* job, Error error) {
        if (!report_) return;
        BatchJobEvent event;
        event.kind = kind;
        event.job = job;
        event.error = std::move(error);
        event.done = done_;
        event.total = plan_.jobs.size();
        report_(event);
    }

    const BatchPlan& plan_;
    const std::vector<std::size_t> order_;
    const unsigned processors_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    std::uint64_t workLeft_ = 0;   // of the jobs not yet done, running ones included
    std::vector<unsigned> given_;  // each running job's threads
    std::uint64_t inUse_ = 0;      // their sum
    std::size_t done_ = 0;
    BatchOutcome outcome_;
    Error stop_;
    const std::function<void(const BatchJobEvent&)>& report_;
};

// One conversion; the error is not set on success.
Error convertJob(const BatchJob& job, const Plan& shared, unsigned threads,
                 const std::map<std::string, Error>& folderFailures) {
    if (job.failure.failed()) return job.failure;
    const auto folderFailure = folderFailures.find(fs::u8path(job.output).parent_path().u8string());
    if (folderFailure != folderFailures.end())
        return {folderFailure->second.code, "cannot write '" + job.output + "': " + folderFailure->second.message};
    Plan plan = shared;
    plan.threads = threads;
    plan.texture.threads = threads;
    // A batch's previews go into their folder, each under its output's name.
    if (!shared.previewPath.empty()) {
        const fs::path folder = fs::u8path(shared.previewPath);
        std::error_code ignored;  // a folder that cannot be made fails the preview's write, naming it
        fs::create_directories(folder, ignored);
        plan.previewPath = (folder / fs::u8path(job.output).filename().replace_extension(".png")).u8string();
    }
    Error error;
    if (checkOutput(plan, job.format, error) && checkGenerator(plan, error) &&
        convertHeightmap(job.input, job.output, plan, error))
        return Error();
    if (!error.failed()) error.code = ErrorCode::kReadFailed;
    if (error.message.empty()) error.message = "cannot convert '" + job.input + "'";
    return error;
}

bool refuse(ErrorCode code, std::string message, Error& problem) {
    problem = {code, std::move(message)};
    return false;
}

// Picks the globs' inputs: taken when one include matches, or there is none,
// and no exclude does.
bool isTaken(const BatchFiles& request, const std::string& relative) {
    auto matches = [&](const std::string& glob) { return globMatches(glob, relative); };
    if (!request.include.empty() && std::none_of(request.include.begin(), request.include.end(), matches)) return false;
    return std::none_of(request.exclude.begin(), request.exclude.end(), matches);
}

// Whether the byte at `at` starts a character: UTF-8 continuation bytes do
// not, so that '?' stands for a whole character.
bool continues(const std::string& text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

bool globMatches(const std::string& glob, const std::string& path) {
    // matched[j]: the glob read so far matches path[0, j). One pass per
    // element of the glob keeps it linear in each, whatever the stars.
    std::vector<char> matched(path.size() + 1, 0), next(path.size() + 1, 0);
    matched[0] = 1;
    std::size_t g = 0;
    while (g < glob.size()) {
        std::fill(next.begin(), next.end(), 0);
        if (glob.compare(g, 2, "**") == 0) {
            // Any run of characters; "**/" also no folder at all.
            const bool folders = g + 2 < glob.size() && glob[g + 2] == '/';
            bool reached = false;
            for (std::size_t j = 0; j <= path.size(); ++j) {
                reached = reached || matched[j];
                if (!reached) continue;
                if (!folders) {
                    next[j] = 1;
                } else {
                    // Either nothing (the path goes on at j) or a run ending
                    // in '/' (which the glob's '/' is then taken as).
                    if (matched[j]) next[j] = 1;
                    if (j > 0 && path[j - 1] == '/') next[j] = 1;
                }
            }
            g += folders ? 3 : 2;
        } else if (glob[g] == '*') {
            bool reached = false;
            for (std::size_t j = 0; j <= path.size(); ++j) {
                if (matched[j]) reached = true;
                if (reached) next[j] = 1;
                if (j < path.size() && path[j] == '/') reached = false;
            }
            ++g;
        } else if (glob[g] == '?') {
            for (std::size_t j = 0; j < path.size(); ++j) {
                if (!matched[j] || path[j] == '/' || continues(path, j)) continue;
                std::size_t end = j + 1;
                while (continues(path, end)) ++end;
                next[end] = 1;
            }
            ++g;
        } else {
            for (std::size_t j = 0; j < path.size(); ++j)
                if (matched[j] && path[j] == glob[g]) next[j + 1] = 1;
            ++g;
        }
        matched.swap(next);
    }
    return matched[path.size()] != 0;
}

bool planBatch(const BatchFiles& request, BatchPlan& plan, Error& problem) {
    plan = BatchPlan();
    if (request.inputs.empty())
        return refuse(ErrorCode::kBadArgument, "no input: a batch needs heightmaps or folders", problem);
    // "-" is standard input to a single run; a batch reads only files.
    if (std::find(request.inputs.begin(), request.inputs.end(), "-") != request.inputs.end())
        return refuse(ErrorCode::kBadArgument, "standard input ('-') cannot be an input of a batch", problem);
    if (request.shardCount < 1 || request.shardIndex < 1 || request.shardIndex > request.shardCount)
        return refuse(ErrorCode::kBadOption,
                      "shard " + std::to_string(request.shardIndex) + " of " + std::to_string(request.shardCount) +
                          " does not exist: shards run from 1 to their count",
                      problem);
    const fs::path outputDir = fs::u8path(request.outputDir);
    std::error_code error;
    fs::path resolvedDir = fs::weakly_canonical(outputDir, error);
    if (error) resolvedDir = fs::absolute(outputDir, error).lexically_normal();
    const std::set<std::string> written = extensionsWritten(request.format);

    // Each file once, under the first name it was reached by. A file named
    // as this batch names its outputs is one of them, from an earlier run,
    // and no input: where it lies in a folder the batch writes to, or beside
    // a file of the stem it would be the output of.
    std::vector<Reached> reached = reachedBy(request, resolvedDir.u8string());
    std::set<std::pair<std::string, std::string>> stems;  // (folder, stem) of every file reached
    for (const Reached& file : reached)
        if (!file.walkFailure.failed())
            stems.emplace(file.input.parent_path().u8string(), file.input.stem().u8string());
    std::unordered_map<std::string, bool> outputFolders;  // a file's folder -> whether outputs go there
    auto isEarlierOutput = [&](const Reached& file) {
        if (!hasOutputName(file.input.filename(), request.suffix, written)) return false;
        const std::string stem = file.input.stem().u8string();
        if (stems.count({file.input.parent_path().u8string(), stem.substr(0, stem.size() - request.suffix.size())}))
            return true;
        const fs::path folder = file.input.parent_path().empty() ? fs::path(".") : file.input.parent_path();
        const std::string key = identityOf(folder) + '\n' + file.relativeFolder.u8string();
        auto known = outputFolders.find(key);
        if (known == outputFolders.end())
            known = outputFolders.emplace(key, identityOf(folder) == identityOf(outputDir / file.relativeFolder)).first;
        return known->second;
    };
    std::vector<Reached> files;
    std::unordered_set<std::string> seen;
    for (Reached& file : reached) {
        if (file.walkFailure.failed()) {
            files.push_back(std::move(file));
            continue;
        }
        if (!seen.insert(identityOf(file.input)).second) continue;
        if (isEarlierOutput(file) || !isTaken(request, file.relative)) continue;
        files.push_back(std::move(file));
    }
    std::unordered_set<std::string> inputIdentities;
    for (const Reached& file : files)
        if (!file.walkFailure.failed()) inputIdentities.insert(identityOf(file.input));

    // Each input's output, and the inputs of each output: two or more inputs
    // of one output all fail, and the others go on.
    struct Named {
        fs::path output;
        std::string identity;
        WrittenExtension kind;
    };
    std::vector<Named> named(files.size());
    std::unordered_map<std::string, std::vector<std::size_t>> inputsOfOutput;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Reached& file = files[i];
        if (file.walkFailure.failed()) continue;
        Named& n = named[i];
        n.kind = outputKindFor(file.input, request.format);
        const fs::path name = fs::u8path(file.input.stem().u8string() + request.suffix + n.kind.extension);
        n.output = outputDir / file.relativeFolder / name;
        n.identity = (resolvedDir / file.relativeFolder / name).lexically_normal().u8string();
        inputsOfOutput[n.identity].push_back(i);
        // An output that is an input, or a link to one, would replace it.
        if (inputIdentities.count(n.identity) != 0 ||
            (fs::is_symlink(fs::symlink_status(n.output, error)) && inputIdentities.count(identityOf(n.output)) != 0))
            return refuse(ErrorCode::kBadArgument,
                          "the output " + inQuotes(n.output) + " of " + inQuotes(file.input) + " is one of the inputs",
                          problem);
    }

    // This run's shard: positions in the inputs sorted by relative path, the
    // same on every machine. A folder that cannot be read is every shard's
    // failure, since none can tell which of its files would have been its own.
    std::vector<bool> inShard(files.size(), true);
    if (request.shardCount > 1) {
        std::vector<std::size_t> sorted;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!files[i].walkFailure.failed()) sorted.push_back(i);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](std::size_t a, std::size_t b) { return files[a].relative < files[b].relative; });
        for (std::size_t k = 0; k < sorted.size(); ++k)
            inShard[sorted[k]] = k % request.shardCount == request.shardIndex - 1;
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!inShard[i]) continue;
        Reached& file = files[i];
        BatchJob job;
        job.input = file.input.u8string();
        job.relative = file.relative;
        if (file.walkFailure.failed()) {
            job.failure = std::move(file.walkFailure);
            plan.jobs.push_back(std::move(job));
            continue;
        }
        const Named& n = named[i];
        job.output = n.output.u8string();
        job.outputName = (file.relativeFolder / n.output.filename()).generic_u8string();
        job.format = n.kind.format;
        job.inputBytes = file.bytes;
        const std::vector<std::size_t>& sharing = inputsOfOutput[n.identity];
        if (sharing.size() > 1) {
            std::vector<std::string> others;
            for (const std::size_t other : sharing)
                if (other != i) others.push_back(files[other].input.u8string());
            job.failure = {ErrorCode::kBadArgument, "cannot convert " + inQuotes(file.input) + ": its output " +
                                                        inQuotes(n.output) + " would also be that of " +
                                                        listInQuotes(others)};
            plan.jobs.push_back(std::move(job));
            continue;
        }
        if (request.update && isUpToDate(file.input, n.output)) {
            plan.upToDate.push_back(std::move(job));
            continue;
        }
        plan.jobs.push_back(std::move(job));
    }
    return true;
}

FileFacts factsOf(const std::string& path) {
    FileFacts facts;
    UniqueFd fd;
    Error error;
    std::uint64_t size = 0;
    if (!openRegularFileForReading(path, fd, size, error)) return facts;
    if (!platform::modificationTime(fd.get(), facts.modifiedNanoseconds)) return facts;
    FileSource source(fd.get(), size);
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    const std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunk]);
    if (!chunk) return facts;
    Sha256 sha;
    for (std::uint64_t at = 0; at < size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
        if (!source.readAt(at, chunk.get(), count, error)) return facts;
        sha.update(chunk.get(), count);
        at += count;
    }
    facts.size = size;
    facts.sha256 = sha.finish();
    facts.known = true;
    return facts;
}

BatchOutcome runBatch(const BatchPlan& plan, const Plan& settings, unsigned processors, bool facts,
                      const std::function<void(const BatchJobEvent&)>& report) {
    if (processors == 0) processors = availableProcessors();
    processors = std::max(1u, std::min(processors, kMaxThreads));
    std::vector<BatchRecord> records(facts ? plan.jobs.size() : 0);
    BatchOutcome outcome;
    std::vector<std::size_t> notStarted;
    if (!plan.jobs.empty()) {
        const std::map<std::string, Error> folderFailures = makeOutputFolders(plan);
        JobQueue queue(plan, startingOrder(plan, processors), processors, report);
        // Each worker writes one output at a time, and each output being
        // written needs a slot of its own for the interrupt handler.
        const auto workers = static_cast<unsigned>(std::min<std::size_t>(
            {static_cast<std::size_t>(processors), plan.jobs.size(), static_cast<std::size_t>(kRemovalSlots)}));
        auto work = [&] {
            std::size_t index = 0;
            unsigned threads = 1;
            while (queue.take(index, threads)) {
                const BatchJob& job = plan.jobs[index];
                Error error = convertJob(job, settings, threads, folderFailures);
                if (facts) {
                    // Each record is this worker's alone while the job runs.
                    BatchRecord& record = records[index];
                    record.state = error.failed() ? BatchRecord::State::kFailed : BatchRecord::State::kConverted;
                    record.error = error;
                    if (!job.output.empty()) record.input = factsOf(job.input);
                    if (!error.failed()) record.output = factsOf(job.output);
                }
                queue.give(index, std::move(error));
            }
        };
        std::vector<std::thread> helpers;
        try {
            for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work);
        } catch (const std::exception&) {
            // Fewer workers: the jobs still all get done.
        }
        work();
        for (std::thread& helper : helpers) helper.join();
        notStarted = queue.notStarted();
        outcome = queue.finish();
    }
    if (!facts) return outcome;

    // The inputs that were not converted are read too, each on a processor
    // of its own: those never started and those up to date, with their
    // outputs.
    std::vector<BatchRecord> upToDate(plan.upToDate.size());
    for (BatchRecord& record : upToDate) record.state = BatchRecord::State::kUpToDate;
    std::vector<std::pair<const BatchJob*, BatchRecord*>> pending;
    for (const std::size_t index : notStarted)
        if (!plan.jobs[index].output.empty()) pending.emplace_back(&plan.jobs[index], &records[index]);
    for (std::size_t i = 0; i < plan.upToDate.size(); ++i) pending.emplace_back(&plan.upToDate[i], &upToDate[i]);
    parallelFor(pending.size(), processors, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            auto& [job, record] = pending[i];
            record->input = factsOf(job->input);
            if (record->state == BatchRecord::State::kUpToDate) record->output = factsOf(job->output);
        }
    });
    outcome.jobs = std::move(records);
    outcome.upToDate = std::move(upToDate);
    return outcome;
}

}  // namespace bumpnorm
