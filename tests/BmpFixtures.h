#pragma once

// Builds small BMP files byte by byte, so each test states the exact layout
// it exercises, including broken ones.

#include <cstdint>
#include <string>
#include <vector>

namespace bumpnorm::testing {

using Bytes = std::vector<std::uint8_t>;

inline void putLe(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void setLe(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct BmpFixture {
    std::uint32_t biSize = 40;
    std::int32_t width = 1;
    std::int32_t height = 1;  // negative: top-down
    std::uint16_t planes = 1;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;
    std::uint32_t clrUsed = 0;
    std::vector<std::uint32_t> masks;  // written right behind the info header
    std::vector<Rgb> palette;          // 4-byte entries, 3-byte for a 12-byte header
    Bytes pixelData;                   // stored rows exactly as in the file
    std::int64_t offBits = -1;         // -1: right behind the palette
    // bV4RedMask and on: written inside a header of 52 bytes or more, at byte 40.
    std::vector<std::uint32_t> headerMasks;

    Bytes build() const {
        Bytes info;
        if (biSize == 12) {
            putLe(info, 12, 4);
            putLe(info, static_cast<std::uint32_t>(width), 2);
            putLe(info, static_cast<std::uint32_t>(height), 2);
            putLe(info, planes, 2);
            putLe(info, bitCount, 2);
        } else {
            putLe(info, biSize, 4);
            putLe(info, static_cast<std::uint32_t>(width), 4);
            putLe(info, static_cast<std::uint32_t>(height), 4);
            putLe(info, planes, 2);
            putLe(info, bitCount, 2);
            putLe(info, compression, 4);
            putLe(info, 0, 4);  // biSizeImage
            putLe(info, 2835, 4);
            putLe(info, 2835, 4);
            putLe(info, clrUsed, 4);
            putLe(info, 0, 4);
            for (std::uint32_t m : headerMasks) putLe(info, m, 4);
            info.resize(biSize, 0);
        }
        for (std::uint32_t m : masks) putLe(info, m, 4);
        for (const Rgb& c : palette) {
            info.push_back(c.b);
            info.push_back(c.g);
            info.push_back(c.r);
            if (biSize != 12) info.push_back(0);
        }
        const std::uint64_t offset = offBits >= 0 ? static_cast<std::uint64_t>(offBits) : 14 + info.size();
        Bytes file;
        file.push_back('B');
        file.push_back('M');
        putLe(file, offset + pixelData.size(), 4);
        putLe(file, 0, 4);
        putLe(file, offset, 4);
        file.insert(file.end(), info.begin(), info.end());
        if (file.size() < offset) file.resize(offset, 0);
        file.insert(file.end(), pixelData.begin(), pixelData.end());
        return file;
    }
};

// Stored 24-bit rows (blue, green, red, then filler to 4 bytes) from pixel
// rows given in the order they appear in the file.
inline Bytes storeRows24(const std::vector<std::vector<Rgb>>& rowsInFileOrder) {
    Bytes out;
    for (const auto& row : rowsInFileOrder) {
        for (const Rgb& c : row) {
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
        }
        while (out.size() % 4) out.push_back(0xEE);  // filler that must never show
    }
    return out;
}

// Stored 8-bit rows of palette indices, filler to 4 bytes.
inline Bytes storeRows8(const std::vector<std::vector<std::uint8_t>>& rowsInFileOrder) {
    Bytes out;
    for (const auto& row : rowsInFileOrder) {
        out.insert(out.end(), row.begin(), row.end());
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

inline std::vector<Rgb> greyPalette(int entries) {
    std::vector<Rgb> palette;
    for (int i = 0; i < entries; ++i) palette.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    return palette;
}

}  // namespace bumpnorm::testing
