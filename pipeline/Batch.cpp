#include "pipeline/Batch.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/Parallel.h"
#include "formats/FormatTable.h"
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

// The error of a failed call of std::filesystem, its code by the errno value
// the failure stands for.
Error errorOf(const std::error_code& failure, std::string message, bool writing) {
    const std::error_condition condition = failure.default_error_condition();
    const int errnoValue = condition.category() == std::generic_category() ? condition.value() : 0;
    return Error::system(errnoValue, std::move(message), writing);
}

// One file that a word reaches: the path to read, the folder under the
// output directory its output goes to, and its size when known.
struct Reached {
    fs::path input;
    fs::path relativeFolder;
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
            file.relativeFolder = folder.lexically_relative(top);
            if (file.relativeFolder == ".") file.relativeFolder.clear();
            file.bytes = entry.file_size(ignored);
            found.push_back(std::move(file));
        }
        if (error) {
            Reached failure;
            failure.input = folder;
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
        file.bytes = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
        if (error) file.bytes = 0;
        reached.push_back(std::move(file));
    }
    return reached;
}

std::string inQuotes(const fs::path& path) {
    return "'" + path.u8string() + "'";
}

// Whether the output exists and is not older than its input, as make decides.
bool isUpToDate(const fs::path& input, const fs::path& output) {
    std::error_code error;
    const fs::file_time_type outputTime = fs::last_write_time(output, error);
    if (error) return false;
    const fs::file_time_type inputTime = fs::last_write_time(input, error);
    return !error && outputTime >= inputTime;
}

unsigned threadsWanted(const BatchJob& job, unsigned processors) {
    const unsigned wanted = threadsFor(static_cast<std::uint64_t>(job.inputBytes) * kWorkPerInputByte, 0);
    return std::max(1u, std::min(wanted, processors));
}

// The folders the outputs go to, created before any conversion starts; the
// error for each that could not be made.
std::map<std::string, Error> makeOutputFolders(const BatchPlan& plan) {
    std::set<std::string> folders;
    for (const BatchJob& job : plan.jobs)
        if (!job.walkFailure.failed()) folders.insert(fs::u8path(job.output).parent_path().u8string());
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

// The pool's shared state: the next job to start, and the processors not
// lent to a running conversion.
class JobQueue {
public:
    JobQueue(const BatchPlan& plan, std::vector<std::size_t> order, unsigned processors,
             const std::function<void(const BatchJobEvent&)>& report)
        : plan_(plan), order_(std::move(order)), processors_(processors), idle_(processors), report_(report) {}

    // The next job and the threads it may use; false when none is left.
    bool take(const BatchJob*& job, unsigned& threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (next_ == order_.size()) return false;
        job = &plan_.jobs[order_[next_++]];
        const unsigned wanted = threadsWanted(*job, processors_);
        freed_.wait(lock, [&] { return idle_ >= 1; });
        threads = std::min(wanted, idle_);
        idle_ -= threads;
        tell(BatchJobEvent::Kind::kStarted, job, Error());
        return true;
    }

    // A job done: succeeded unless error is set.
    void give(const BatchJob* job, unsigned threads, Error error) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_ += threads;
            ++done_;
            const bool succeeded = !error.failed();
            if (succeeded) ++succeeded_;
            tell(succeeded ? BatchJobEvent::Kind::kFinished : BatchJobEvent::Kind::kFailed, job, std::move(error));
        }
        freed_.notify_all();
    }

    std::size_t succeeded() const { return succeeded_; }

private:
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
    std::condition_variable freed_;
    std::size_t next_ = 0;
    unsigned idle_;
    std::size_t done_ = 0;
    std::size_t succeeded_ = 0;
    const std::function<void(const BatchJobEvent&)>& report_;
};

// One conversion; the error is not set on success.
Error convertJob(const BatchJob& job, const Plan& shared, unsigned threads,
                 const std::map<std::string, Error>& folderFailures) {
    if (job.walkFailure.failed()) return job.walkFailure;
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

bool refuse(std::string message, Error& problem) {
    problem = {ErrorCode::kBadArgument, std::move(message)};
    return false;
}

}  // namespace

bool planBatch(const BatchFiles& request, BatchPlan& plan, Error& problem) {
    plan = BatchPlan();
    if (request.inputs.empty()) return refuse("no input: a batch needs heightmaps or folders", problem);
    // "-" is standard input to a single run; a batch reads only files.
    if (std::find(request.inputs.begin(), request.inputs.end(), "-") != request.inputs.end())
        return refuse("standard input ('-') cannot be an input of a batch", problem);
    const fs::path outputDir = fs::u8path(request.outputDir);
    std::error_code error;
    fs::path resolvedDir = fs::weakly_canonical(outputDir, error);
    if (error) resolvedDir = fs::absolute(outputDir, error).lexically_normal();

    // Each file once, under the first name it was reached by.
    std::vector<Reached> files;
    std::unordered_set<std::string> inputIdentities;
    for (Reached& file : reachedBy(request, resolvedDir.u8string())) {
        if (file.walkFailure.failed()) {
            files.push_back(std::move(file));
            continue;
        }
        if (inputIdentities.insert(identityOf(file.input)).second) files.push_back(std::move(file));
    }

    std::unordered_map<std::string, std::string> inputOfOutput;
    for (Reached& file : files) {
        BatchJob job;
        job.input = file.input.u8string();
        if (file.walkFailure.failed()) {
            job.walkFailure = std::move(file.walkFailure);
            plan.jobs.push_back(std::move(job));
            continue;
        }
        const WrittenExtension kind = outputKindFor(file.input, request.format);
        const fs::path name = fs::u8path(file.input.stem().u8string() + request.suffix + kind.extension);
        const fs::path output = outputDir / file.relativeFolder / name;
        const std::string identity = (resolvedDir / file.relativeFolder / name).lexically_normal().u8string();
        const auto [earlier, isNew] = inputOfOutput.emplace(identity, job.input);
        if (!isNew)
            return refuse(inQuotes(fs::u8path(earlier->second)) + " and " + inQuotes(file.input) +
                              " would both be written to " + inQuotes(output),
                          problem);
        // An output that is a link to an input would replace the input.
        if (inputIdentities.count(identity) != 0 ||
            (fs::is_symlink(fs::symlink_status(output, error)) && inputIdentities.count(identityOf(output)) != 0))
            return refuse("the output " + inQuotes(output) + " of " + inQuotes(file.input) + " is one of the inputs",
                          problem);
        if (request.update && isUpToDate(file.input, output)) {
            ++plan.skipped;
            continue;
        }
        job.output = output.u8string();
        job.format = kind.format;
        job.inputBytes = file.bytes;
        plan.jobs.push_back(std::move(job));
    }
    return true;
}

std::size_t runBatch(const BatchPlan& plan, const Plan& settings, unsigned processors,
                     const std::function<void(const BatchJobEvent&)>& report) {
    if (plan.jobs.empty()) return 0;
    if (processors == 0) processors = availableProcessors();
    processors = std::min(processors, kMaxThreads);
    const std::map<std::string, Error> folderFailures = makeOutputFolders(plan);
    JobQueue queue(plan, startingOrder(plan, processors), processors, report);
    // Each worker writes one output at a time, and each output being written
    // needs a slot of its own for the interrupt handler.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(
        {static_cast<std::size_t>(processors), plan.jobs.size(), static_cast<std::size_t>(kRemovalSlots)}));
    auto work = [&] {
        const BatchJob* job = nullptr;
        unsigned threads = 1;
        while (queue.take(job, threads)) {
            queue.give(job, threads, convertJob(*job, settings, threads, folderFailures));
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
    return queue.succeeded();
}

}  // namespace bumpnorm
