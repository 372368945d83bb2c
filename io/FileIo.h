#pragma once

// Thin file helpers over the platform layer: descriptors owned by RAII,
// reads and writes that either move every byte or report why not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/ByteSource.h"
#include "platform/Platform.h"

namespace bumpnorm {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    // Closes the descriptor and reports the result, which for a file being
    // written can be the first sign of a failed write.
    bool close(Error& error);

private:
    int fd_ = -1;
};

// Opens an existing regular file for reading. Directories, FIFOs and devices
// are refused without blocking: the reader needs to seek.
bool openRegularFileForReading(const std::string& path, UniqueFd& fd, std::uint64_t& size, Error& error);

class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t offset, std::uint8_t* destination, std::size_t count, Error& error) override;

private:
    int fd_;
    std::uint64_t size_;
};

// Destination for encoded output.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool write(const ConstBytes* parts, std::size_t count, Error& error) = 0;
};

// Bytes placed at offsets of a file; several threads may place parts that
// do not overlap at once.
class PlacingSink {
public:
    virtual ~PlacingSink() = default;
    virtual bool writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size, Error& error) = 0;
};

// Writes to a descriptor with gathered writes, retrying short ones.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool write(const ConstBytes* parts, std::size_t count, Error& error) override;

private:
    int fd_;
};

// Collects encoded output in memory.
class VectorSink final : public ByteSink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool write(const ConstBytes* parts, std::size_t count, Error& error) override;

private:
    std::vector<std::uint8_t>& bytes_;
};

std::string errnoMessage(int errnoValue);

// Reads standard input to its end into bytes. Refuses input longer than
// maxBytes rather than growing without bound.
bool readStandardInput(std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes, Error& error);

// Whether path names something to be read as a stream rather than a file:
// a FIFO, a character device, a socket (/dev/stdin, process substitution).
// False for regular files, directories and names that do not exist.
bool isStreamPath(const std::string& path);

// Opens path (a FIFO waits for its writer) and reads it to its end into
// bytes, with the same bound as readStandardInput. A terminal is refused.
bool readStreamFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes, Error& error);

// isTerminal (bumpnorm/bumpnorm.h), true when fd is a terminal, which a
// picture should not be read from or written to, is defined here.

}  // namespace bumpnorm
