#pragma once

// Random-access input that the readers read through, so that a reader never
// needs to know whether its bytes are a file (io/FileIo.h) or a block of
// memory.

#include <cstddef>
#include <cstdint>

#include "common/Image.h"

namespace bumpnorm {

// Random-access input for the BMP reader: a file or a block of memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies exactly count bytes starting at offset. Callers check the range
    // against size() first, so a failure here is an I/O error or a file that
    // shrank while it was being read.
    virtual bool readAt(std::uint64_t offset, std::uint8_t* destination, std::size_t count, Error& error) = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t offset, std::uint8_t* destination, std::size_t count, Error& error) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace bumpnorm
