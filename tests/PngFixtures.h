#pragma once

// Small PNG files built chunk by chunk with zlib, so that tests can damage
// any chunk, field or byte on purpose.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bumpnorm::testing {

using Bytes = std::vector<std::uint8_t>;

inline void storeBe32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void putBe32(Bytes& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    storeBe32(out.data() + out.size() - 4, value);
}

// One chunk: length, type, data, CRC over type and data.
inline Bytes pngChunk(const std::string& type, const Bytes& data) {
    Bytes chunk(12 + data.size());
    storeBe32(chunk.data(), static_cast<std::uint32_t>(data.size()));
    std::memcpy(chunk.data() + 4, type.data(), 4);
    if (!data.empty()) std::memcpy(chunk.data() + 8, data.data(), data.size());
    const uLong crc = crc32(0L, chunk.data() + 4, static_cast<uInt>(4 + data.size()));
    storeBe32(chunk.data() + 8 + data.size(), static_cast<std::uint32_t>(crc));
    return chunk;
}

inline Bytes ihdrData(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth, std::uint8_t colourType,
                      std::uint8_t interlace = 0) {
    Bytes data;
    putBe32(data, width);
    putBe32(data, height);
    data.insert(data.end(), {bitDepth, colourType, 0, 0, interlace});
    return data;
}

inline Bytes zlibCompress(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

// A picture given as stored rows (without filter bytes): every row gets
// filter type 0.
struct PngFixture {
    std::uint32_t width = 1, height = 1;
    std::uint8_t bitDepth = 8, colourType = 0;
    std::vector<Bytes> rows;
    std::vector<Bytes> beforeImage;  // whole chunks between IHDR and IDAT
    std::vector<Bytes> afterImage;   // whole chunks between IDAT and IEND
    std::size_t idatChunks = 1;      // the zlib stream split this many ways
};

inline Bytes buildPng(const PngFixture& fixture) {
    Bytes raw;
    for (const Bytes& row : fixture.rows) {
        raw.push_back(0);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    const Bytes stream = zlibCompress(raw);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto append = [&](const Bytes& chunk) { png.insert(png.end(), chunk.begin(), chunk.end()); };
    append(pngChunk("IHDR", ihdrData(fixture.width, fixture.height, fixture.bitDepth, fixture.colourType)));
    for (const Bytes& chunk : fixture.beforeImage) append(chunk);
    const std::size_t part = (stream.size() + fixture.idatChunks - 1) / fixture.idatChunks;
    for (std::size_t at = 0; at < stream.size(); at += part) {
        const std::size_t end = std::min(stream.size(), at + part);
        append(pngChunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    for (const Bytes& chunk : fixture.afterImage) append(chunk);
    append(pngChunk("IEND", {}));
    return png;
}

// Where each chunk of a well-formed file starts, with its type.
struct ChunkPlace {
    std::string type;
    std::size_t offset = 0;
    std::size_t length = 0;
};

inline std::vector<ChunkPlace> chunkPlaces(const Bytes& png) {
    std::vector<ChunkPlace> places;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length =
            static_cast<std::size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        places.push_back({std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                          at, length});
        at += 12 + length;
    }
    return places;
}

}  // namespace bumpnorm::testing
