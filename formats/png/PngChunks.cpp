#include "formats/png/PngChunks.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/ForeignCall.h"

namespace bumpnorm {
namespace {

constexpr std::size_t kTypeBytes = 4;

const std::uint8_t* typeBytes(const char (&type)[5]) {
    return reinterpret_cast<const std::uint8_t*>(type);
}

}  // namespace

void putBe32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

std::array<std::uint8_t, kPngIhdrBytes> ihdrBytes(const PngIhdr& ihdr) {
    std::array<std::uint8_t, kPngIhdrBytes> bytes{};
    putBe32(&bytes[0], ihdr.width);
    putBe32(&bytes[4], ihdr.height);
    bytes[8] = ihdr.bitDepth;
    bytes[9] = ihdr.colourType;
    bytes[10] = ihdr.compressionMethod;
    bytes[11] = ihdr.filterMethod;
    bytes[12] = ihdr.interlaceMethod;
    return bytes;
}

std::uint32_t chunkCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // The PNG standard's CRC is the one that gzip uses, which ISA-L computes
    // with carry-less multiplies where the processor has them.
    return platform::callKeepingVectorRegisters(crc32_gzip_refl, crc, data, size);
}

std::uint32_t combineChunkCrc(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
    return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

bool writeChunkWithCrc(ByteSink& sink, const char (&type)[5], const ConstBytes* pieces, std::size_t count,
                       std::uint32_t dataCrc, Error& error) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += pieces[i].size;
    if (length > kPngMaxChunkLength) {
        error = Error::writing("PNG chunk too large");
        return false;
    }
    std::uint8_t head[4 + kTypeBytes];
    putBe32(head, static_cast<std::uint32_t>(length));
    std::copy(typeBytes(type), typeBytes(type) + kTypeBytes, head + 4);
    std::uint8_t tail[4];
    putBe32(tail, combineChunkCrc(chunkCrc(0, typeBytes(type), kTypeBytes), dataCrc, length));

    std::vector<ConstBytes> parts;
    parts.reserve(count + 2);
    parts.push_back({head, sizeof head});
    parts.insert(parts.end(), pieces, pieces + count);
    parts.push_back({tail, sizeof tail});
    return sink.write(parts.data(), parts.size(), error);
}

bool writeChunk(ByteSink& sink, const char (&type)[5], const ConstBytes* pieces, std::size_t count, Error& error) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) crc = chunkCrc(crc, pieces[i].data, pieces[i].size);
    return writeChunkWithCrc(sink, type, pieces, count, crc, error);
}

}  // namespace bumpnorm
