#include "image/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bumpnorm {

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const std::string& path, const OutputOptions& options, Error& error) {
    abandon();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    // Only a regular file can be left half-written; devices and pipes are
    // never removed.
    struct stat info {};
    regular_ = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    path_ = path;
    options_ = options;
    fd_ = std::move(fd);
    sink_ = FileSink(fd_.get());
    return true;
}

bool OutputFile::commit(Error& error) {
    if (fd_.get() < 0) return true;
    if (options_.fsync && regular_ && ::fsync(fd_.get()) != 0) {
        error = Error::file(errnoMessage(errno));
        abandon();
        return false;
    }
    if (!fd_.close(error)) {
        if (regular_) ::unlink(path_.c_str());
        path_.clear();
        return false;
    }
    path_.clear();
    return true;
}

void OutputFile::abandon() {
    if (fd_.get() < 0) return;
    Error ignored;
    fd_.close(ignored);
    if (regular_) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace bumpnorm
