#include "image/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace bumpnorm {

std::string errnoMessage(int errnoValue) {
    return std::strerror(errnoValue);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::close(Error& error) {
    const int fd = release();
    if (fd < 0) return true;
    // On Linux the descriptor is gone even when close reports EINTR, so it is
    // never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    return true;
}

bool openRegularFileForReading(const std::string& path, UniqueFd& fd, std::uint64_t& size, Error& error) {
    // O_NONBLOCK keeps a FIFO with no writer from hanging the open.
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) {
        error = Error::file(errno == ENOENT ? "no such file" : errnoMessage(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        error = Error::file(errnoMessage(errno));
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = Error::file("is a directory");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = Error::file("not a regular file");
        return false;
    }
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags >= 0) ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<std::uint64_t>(info.st_size);
    fd = std::move(opened);
    return true;
}

bool MemorySource::readAt(std::uint64_t offset, std::uint8_t* destination, std::size_t count, Error& error) {
    if (offset > size_ || count > size_ - offset) {
        error = Error::format("truncated: the file ends early");
        return false;
    }
    if (count != 0) std::memcpy(destination, data_ + offset, count);
    return true;
}

bool FileSource::readAt(std::uint64_t offset, std::uint8_t* destination, std::size_t count, Error& error) {
    while (count > 0) {
        const std::size_t chunk = std::min<std::size_t>(count, std::size_t{1} << 30);
        const ssize_t got = ::pread(fd_, destination, chunk, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = Error::file(errnoMessage(errno));
            return false;
        }
        if (got == 0) {
            error = Error::format("truncated: the file ends early");
            return false;
        }
        destination += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool FileSink::write(const ConstBytes* parts, std::size_t count, Error& error) {
    std::vector<iovec> pending;
    pending.reserve(std::min<std::size_t>(count, IOV_MAX));
    std::size_t next = 0;
    while (next < count || !pending.empty()) {
        while (next < count && pending.size() < IOV_MAX) {
            if (parts[next].size != 0)
                pending.push_back({const_cast<std::uint8_t*>(parts[next].data), parts[next].size});
            ++next;
        }
        if (pending.empty()) break;
        const ssize_t written = ::writev(fd_, pending.data(), static_cast<int>(pending.size()));
        if (written < 0) {
            if (errno == EINTR) continue;
            error = Error::file(errnoMessage(errno));
            return false;
        }
        if (written == 0) {
            error = Error::file(errnoMessage(EIO));
            return false;
        }
        // Drop what went out; a short write leaves a partial first part.
        auto left = static_cast<std::size_t>(written);
        std::size_t done = 0;
        while (done < pending.size() && left >= pending[done].iov_len) {
            left -= pending[done].iov_len;
            ++done;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
        if (left > 0) {
            pending.front().iov_base = static_cast<std::uint8_t*>(pending.front().iov_base) + left;
            pending.front().iov_len -= left;
        }
    }
    return true;
}

namespace {

bool readDescriptorToEnd(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes, Error& error) {
    // Grows in steps that double, each read going straight into the buffer.
    constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
    bytes.clear();
    // A redirected file says its size: one too large is refused unread.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        error = Error::format("larger than " + std::to_string(maxBytes) + " bytes");
        return false;
    }
    std::size_t filled = 0;
    try {
        for (;;) {
            if (bytes.size() == filled) {
                const std::uint64_t limit = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
                const std::uint64_t next = std::min<std::uint64_t>(std::max(kFirstChunk, filled * 2), limit);
                if (next <= filled) {
                    error = Error::format("larger than " + std::to_string(maxBytes) + " bytes");
                    bytes.clear();
                    return false;
                }
                bytes.resize(static_cast<std::size_t>(next));
            }
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                error = Error::file(errnoMessage(errno));
                bytes.clear();
                return false;
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
    } catch (const std::bad_alloc&) {
        bytes = {};
        error = {Error::Kind::kOutOfMemory, "not enough memory to read standard input"};
        return false;
    }
    if (filled > maxBytes) {
        error = Error::format("larger than " + std::to_string(maxBytes) + " bytes");
        bytes.clear();
        return false;
    }
    bytes.resize(filled);
    return true;
}

}  // namespace

bool readStandardInput(std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes, Error& error) {
    return readDescriptorToEnd(STDIN_FILENO, bytes, maxBytes, error);
}

bool isStreamPath(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
}

bool readStreamFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes, Error& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = Error::file(errno == ENOENT ? "no such file" : errnoMessage(errno));
        return false;
    }
    if (isTerminal(fd.get())) {
        error = Error::file("is a terminal");
        return false;
    }
    if (!readDescriptorToEnd(fd.get(), bytes, maxBytes, error)) return false;
    Error closeError;
    fd.close(closeError);  // read-only: nothing to lose
    return true;
}

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

bool VectorSink::write(const ConstBytes* parts, std::size_t count, Error& error) {
    try {
        for (std::size_t i = 0; i < count; ++i)
            bytes_.insert(bytes_.end(), parts[i].data, parts[i].data + parts[i].size);
        return true;
    } catch (const std::bad_alloc&) {
        error = {Error::Kind::kOutOfMemory, "not enough memory for the encoded file"};
        return false;
    }
}

}  // namespace bumpnorm
