#include "image/OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image/InterruptCleanup.h"

namespace bumpnorm {
namespace {

// Links followed from the output's name before giving up, as the kernel does.
constexpr int kMaxSymbolicLinks = 40;
// Attempts at a fresh temporary name before giving up.
constexpr int kMaxTemporaryNameTries = 100;
// Random characters that make a temporary name unique, as mkstemp's XXXXXX.
constexpr std::size_t kUniqueCharacters = 6;
// Reopens when a non-regular output turned into a regular file after it was
// examined: the replacement path must handle it then.
constexpr int kMaxOpenTries = 3;

struct FileState {
    bool exists = false;
    struct stat info {};
};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor that a name such as /dev/stdout or /dev/fd/3 stands for:
// these are written to as they are, never renamed over, even when the shell
// pointed them at a regular file.
int descriptorNamed(const std::string& path) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() - n > 9) continue;
        int fd = 0;
        for (std::size_t i = n; i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            fd = fd * 10 + (path[i] - '0');
        }
        return fd;
    }
    return -1;
}

// Follows symbolic links from the output's name to the file that gets the
// bytes. A relative link target is relative to the link's own directory.
bool resolveOutput(const std::string& path, std::string& resolved, int& descriptor, FileState& state, Error& error) {
    if (path.empty()) {
        error = Error::file(errnoMessage(ENOENT));
        return false;
    }
    std::string current = path;
    descriptor = path == "-" ? STDOUT_FILENO : -1;
    for (int links = 0; descriptor < 0; ++links) {
        descriptor = descriptorNamed(current);
        if (descriptor >= 0) break;
        if (::lstat(current.c_str(), &state.info) != 0) {
            if (errno != ENOENT) {
                error = Error::file(errnoMessage(errno));
                return false;
            }
            state.exists = false;
            resolved = current;
            return true;
        }
        if (!S_ISLNK(state.info.st_mode)) {
            state.exists = true;
            resolved = current;
            return true;
        }
        if (links == kMaxSymbolicLinks) {
            error = Error::file(errnoMessage(ELOOP));
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            error = Error::file(errnoMessage(length < 0 ? errno : ENAMETOOLONG));
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.empty() || target[0] == '/' || current.find('/') == std::string::npos)
            current = target;
        else
            current = directoryOf(current) + "/" + target;
    }
    return true;
}

void fillUnique(char* out, std::size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kUniqueCharacters] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet (early boot): the clock and the process id still
        // differ between runs, and O_EXCL catches any collision.
        auto mix = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<unsigned long long>(::getpid()) << 32);
        for (unsigned char& r : random) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            r = static_cast<unsigned char>(mix >> 56);
        }
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = kAlphabet[random[i % sizeof random] % (sizeof kAlphabet - 1)];
}

// ".NAME.XXXXXX" in the target's directory, with NAME cut short where the
// whole would pass the file system's limit on a name.
std::string temporaryNameBeside(const std::string& directory, const std::string& baseName) {
    long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = NAME_MAX;
    const std::size_t fixed = 2 + kUniqueCharacters;  // the two dots and the unique part
    std::string kept = baseName;
    if (static_cast<std::size_t>(nameMax) < fixed)
        kept.clear();
    else if (kept.size() > static_cast<std::size_t>(nameMax) - fixed)
        kept.resize(static_cast<std::size_t>(nameMax) - fixed);
    std::string name = "." + kept + "." + std::string(kUniqueCharacters, 'X');
    fillUnique(&name[name.size() - kUniqueCharacters], kUniqueCharacters);
    return directory == "." ? name : (directory == "/" ? "/" : directory + "/") + name;
}

unsigned pauseAfterEachWrite() {
#if defined(BUMPNORM_TEST_HOOKS)
    // Test hook: tests set this to interrupt a run while it writes. The pause
    // is bounded so that a stray variable cannot hang a build.
    constexpr unsigned long kMaxPauseMilliseconds = 60000;
    if (const char* text = std::getenv("BUMPNORM_TEST_WRITE_PAUSE_MS")) {
        const unsigned long value = std::strtoul(text, nullptr, 10);
        return static_cast<unsigned>(value < kMaxPauseMilliseconds ? value : kMaxPauseMilliseconds);
    }
#endif
    return 0;
}

bool syncDirectory(const std::string& directory, Error& error) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        error = Error::file("cannot sync directory '" + directory + "': " + errnoMessage(errno));
        return false;
    }
    return fd.close(error);
}

}  // namespace

struct OutputFile::Target {
    std::string path;
    FileState state;
};

bool OutputSink::write(const ConstBytes* parts, std::size_t count, Error& error) {
    if (!file_.write(parts, count, error)) return false;
    if (pauseMilliseconds_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds_));
    return true;
}

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const std::string& path, const OutputOptions& options, Error& error) {
    abandon();
    options_ = options;
    for (int attempt = 0; attempt < kMaxOpenTries; ++attempt) {
        Target target;
        int descriptor = -1;
        if (!resolveOutput(path, target.path, descriptor, target.state, error)) return false;
        if (descriptor >= 0) return openDescriptor(descriptor, error);
        if (target.state.exists && S_ISDIR(target.state.info.st_mode)) {
            error = Error::file(errnoMessage(EISDIR));
            return false;
        }
        if (!target.state.exists || S_ISREG(target.state.info.st_mode)) return openReplacement(target, error);
        bool becameRegular = false;
        if (openDevice(target.path, becameRegular, error)) return true;
        if (!becameRegular) return false;
    }
    error = Error::file("the output kept changing while it was opened");
    return false;
}

bool OutputFile::openDescriptor(int fd, Error& error) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        error = Error::file(errnoMessage(EBADF));
        return false;
    }
    mode_ = Mode::kDescriptor;
    borrowedFd_ = fd;
    sink_ = OutputSink(fd);
    return true;
}

// Opens a FIFO or a device. Sets becameRegular when the name turned out to
// be a regular file after all, which the caller then replaces instead.
bool OutputFile::openDevice(const std::string& path, bool& becameRegular, Error& error) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    becameRegular = S_ISREG(info.st_mode);
    if (becameRegular) return false;
    mode_ = Mode::kDevice;
    fd_ = std::move(fd);
    sink_ = OutputSink(fd_.get());
    return true;
}

bool OutputFile::openReplacement(const Target& target, Error& error) {
    // A file the user may not write stays protected, as it was when outputs
    // were written in place, although the directory would allow a rename.
    if (target.state.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        error = Error::file(errnoMessage(EACCES));
        return false;
    }
    const std::string baseName = baseNameOf(target.path);
    if (baseName.empty()) {  // "dir/" that does not exist yet
        error = Error::file(errnoMessage(EISDIR));
        return false;
    }
    const std::string directory = directoryOf(target.path);
    for (int tries = 0; tries < kMaxTemporaryNameTries; ++tries) {
        std::string name = temporaryNameBeside(directory, baseName);
        // The new file and the handler's knowledge of it appear together.
        // Nothing in the block allocates: a handler waiting for the block to
        // end may have interrupted another thread inside the allocator.
        UniqueFd fd;
        int openErrno = 0;
        {
            InterruptBlock block;
            // 0666 as for any new file: the umask then gives a new output its
            // usual permissions, and a replaced one gets its old ones at commit.
            fd = UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
            openErrno = errno;
            if (fd.get() >= 0) removalSlot_ = removeOnInterrupt(name.c_str());
        }
        if (fd.get() < 0) {
            if (openErrno == EEXIST) continue;
            if (openErrno == ENOENT || openErrno == ENOTDIR)
                error = Error::file(errnoMessage(openErrno));
            else
                error = Error::file("cannot create a temporary file beside '" + target.path +
                                    "': " + errnoMessage(openErrno));
            return false;
        }
        mode_ = Mode::kReplace;
        fd_ = std::move(fd);
        temporary_ = std::move(name);
        target_ = target.path;
        replacesExisting_ = target.state.exists;
        existingMode_ = target.state.info.st_mode;
        existingOwner_ = target.state.info.st_uid;
        existingGroup_ = target.state.info.st_gid;
        sink_ = OutputSink(fd_.get(), pauseAfterEachWrite());
        return true;
    }
    error = Error::file("cannot create a temporary file beside '" + target.path + "': " + errnoMessage(EEXIST));
    return false;
}

bool OutputFile::carryOverOwnerAndMode(Error& error) {
    if (!replacesExisting_) return true;
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    // Owner first: changing it may clear the set-user-ID and set-group-ID
    // bits, which the mode then restores where allowed. Only a privileged
    // process may give a file away, so EPERM leaves the new file ours.
    if ((info.st_uid != existingOwner_ || info.st_gid != existingGroup_) &&
        ::fchown(fd_.get(), existingOwner_, existingGroup_) != 0 && errno != EPERM) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    if (::fchmod(fd_.get(), existingMode_ & 07777) != 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    return true;
}

bool OutputFile::finishTemporary(Error& error) {
    if (!carryOverOwnerAndMode(error)) return false;
    if (options_.fsync && ::fsync(fd_.get()) != 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    return fd_.close(error);
}

bool OutputFile::replaceTarget(Error& error) {
    bool renamed = false;
    int renameErrno = 0;
    {
        InterruptBlock block;
        renamed = ::rename(temporary_.c_str(), target_.c_str()) == 0;
        renameErrno = errno;
        if (renamed) {
            forgetRemoveOnInterrupt(removalSlot_);
            removalSlot_ = -1;
        }
    }
    if (!renamed) {
        error = Error::file(errnoMessage(renameErrno));
        removeTemporary();
        return false;
    }
    temporary_.clear();
    return true;
}

bool OutputFile::commit(Error& error) {
    switch (mode_) {
        case Mode::kClosed:
            return true;
        case Mode::kDescriptor: {
            mode_ = Mode::kClosed;
            struct stat info {};
            const bool regular = ::fstat(borrowedFd_, &info) == 0 && S_ISREG(info.st_mode);
            if (options_.fsync && regular && ::fsync(borrowedFd_) != 0) {
                error = Error::file(errnoMessage(errno));
                return false;
            }
            return true;
        }
        case Mode::kDevice:
            mode_ = Mode::kClosed;
            return fd_.close(error);
        case Mode::kReplace:
            break;
    }
    if (!finishTemporary(error) || !replaceTarget(error)) {
        abandon();
        return false;
    }
    mode_ = Mode::kClosed;
    return !options_.fsync || syncDirectory(directoryOf(target_), error);
}

void OutputFile::removeTemporary() {
    if (temporary_.empty()) return;
    InterruptBlock block;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    forgetRemoveOnInterrupt(removalSlot_);
    removalSlot_ = -1;
}

void OutputFile::abandon() {
    if (mode_ == Mode::kClosed) return;
    Error ignored;
    fd_.close(ignored);
    removeTemporary();
    borrowedFd_ = -1;
    mode_ = Mode::kClosed;
}

}  // namespace bumpnorm
