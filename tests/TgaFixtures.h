#pragma once

// Builds small TGA files byte by byte from a picture of colours, in any kind
// the format stores (grey, true colour of 15 to 32 bits, colour-mapped with
// maps of 15 to 32 bits, run-length encoded or not, any origin), and broken
// ones, so each test states the exact layout it exercises.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "BmpFixtures.h"

namespace bumpnorm::testing {

struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A picture as the tests think of it: rows top first, left to right.
struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;
    const Rgba& at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// A picture with every sample different from its neighbours': x and y in
// the low bits, so that a row or column out of place shows.
inline RgbaPicture patternPicture(int width, int height) {
    RgbaPicture picture{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.pixels.push_back(
                {static_cast<std::uint8_t>(x * 37 + y * 11 + 3), static_cast<std::uint8_t>(x * 5 + y * 71),
                 static_cast<std::uint8_t>(255 - x * 13 - y * 29), static_cast<std::uint8_t>(x * 97 + y * 53 + 1)});
    return picture;
}

// The raw header fields and the bytes that follow them, exactly as stored.
struct TgaFixture {
    std::uint8_t colorMapType = 0;
    std::uint8_t imageType = 2;
    std::uint16_t mapFirst = 0;
    std::uint16_t mapLength = 0;
    std::uint8_t mapEntrySize = 0;
    std::uint16_t xOrigin = 0;
    std::uint16_t yOrigin = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;
    std::uint8_t depth = 24;
    std::uint8_t descriptor = 0;
    Bytes id;
    Bytes map;            // the colour map's stored entries
    Bytes pixels;         // stored pixels or packets
    bool footer = false;  // the TGA 2.0 footer after the pixels

    Bytes build() const {
        Bytes file;
        file.push_back(static_cast<std::uint8_t>(id.size()));
        file.push_back(colorMapType);
        file.push_back(imageType);
        putLe(file, mapFirst, 2);
        putLe(file, mapLength, 2);
        file.push_back(mapEntrySize);
        putLe(file, xOrigin, 2);
        putLe(file, yOrigin, 2);
        putLe(file, width, 2);
        putLe(file, height, 2);
        file.push_back(depth);
        file.push_back(descriptor);
        file.insert(file.end(), id.begin(), id.end());
        file.insert(file.end(), map.begin(), map.end());
        file.insert(file.end(), pixels.begin(), pixels.end());
        if (footer) {
            putLe(file, 0, 4);
            putLe(file, 0, 4);
            const std::string signature = "TRUEVISION-XFILE.";
            file.insert(file.end(), signature.begin(), signature.end());
            file.push_back(0);
        }
        return file;
    }
};

// One colour stored in `bits` bits: 8 (grey: red), 15 or 16 (5 bits each of
// blue, green, red from the bottom, the top bit set for 16 as an attribute),
// 24 (blue, green, red) or 32 (then alpha). Grey + alpha (16 bits) is
// storeGreyAlpha's.
inline void storeColour(Bytes& out, const Rgba& c, int bits) {
    switch (bits) {
        case 8:
            out.push_back(c.r);
            break;
        case 15:
        case 16:
            putLe(out, (c.b >> 3) | ((c.g >> 3) << 5) | ((c.r >> 3) << 10) | (bits == 16 ? 0x8000 : 0), 2);
            break;
        default:
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
            if (bits == 32) out.push_back(c.a);
    }
}

// Run-length packets of `pixelBytes`-byte pixels: runs of equal pixels
// (two or more) as repeat packets, the rest as stored packets, each packet
// at most 128 pixels. With rowWidth > 0 no packet crosses a row's end, as
// TGA 2.0 asks; with 0 packets run on across rows, as older writers did.
inline Bytes runLengthPackets(const Bytes& stored, std::size_t pixelBytes, std::size_t rowWidth = 0) {
    const std::size_t count = stored.size() / pixelBytes;
    auto same = [&](std::size_t i, std::size_t j) {
        return std::equal(stored.begin() + i * pixelBytes, stored.begin() + (i + 1) * pixelBytes,
                          stored.begin() + j * pixelBytes);
    };
    auto limitAt = [&](std::size_t i) {
        const std::size_t rowEnd = rowWidth == 0 ? count : (i / rowWidth + 1) * rowWidth;
        return std::min<std::size_t>({count, rowEnd, i + 128});
    };
    Bytes out;
    std::size_t i = 0;
    while (i < count) {
        const std::size_t limit = limitAt(i);
        std::size_t run = 1;
        while (i + run < limit && same(i, i + run)) ++run;
        if (run >= 2) {
            out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), stored.begin() + i * pixelBytes, stored.begin() + (i + 1) * pixelBytes);
            i += run;
            continue;
        }
        std::size_t literal = 1;
        while (i + literal < limit && !(i + literal + 1 < limit && same(i + literal, i + literal + 1))) ++literal;
        out.push_back(static_cast<std::uint8_t>(literal - 1));
        out.insert(out.end(), stored.begin() + i * pixelBytes, stored.begin() + (i + literal) * pixelBytes);
        i += literal;
    }
    return out;
}

// Where the picture's pixels lie in the file.
enum class TgaOrigin { kBottomLeft, kTopLeft, kBottomRight, kTopRight };

inline std::uint8_t descriptorOf(TgaOrigin origin) {
    switch (origin) {
        case TgaOrigin::kBottomLeft:
            return 0x00;
        case TgaOrigin::kTopLeft:
            return 0x20;
        case TgaOrigin::kBottomRight:
            return 0x10;
        case TgaOrigin::kTopRight:
            return 0x30;
    }
    return 0;
}

// The picture's pixels in the order the origin stores them.
inline std::vector<Rgba> storedOrder(const RgbaPicture& picture, TgaOrigin origin) {
    const bool bottomUp = origin == TgaOrigin::kBottomLeft || origin == TgaOrigin::kBottomRight;
    const bool rightToLeft = origin == TgaOrigin::kBottomRight || origin == TgaOrigin::kTopRight;
    std::vector<Rgba> order;
    for (int r = 0; r < picture.height; ++r)
        for (int c = 0; c < picture.width; ++c)
            order.push_back(picture.at(rightToLeft ? picture.width - 1 - c : c, bottomUp ? picture.height - 1 - r : r));
    return order;
}

// What the tests ask of a fixture: the kind of its pixels and how they lie.
struct TgaKind {
    enum Storage { kGrey, kGreyAlpha, kTrueColour, kColourMapped } storage = kTrueColour;
    int bits = 24;      // bits per colour: of a pixel, or of a map entry
    int indexBits = 8;  // colour-mapped pixels
    bool rle = false;
    bool rleAcrossRows = false;
    TgaOrigin origin = TgaOrigin::kBottomLeft;
    std::string id;
    std::uint16_t mapFirst = 0;  // colour-mapped: the first entry's index

    // The same kind, changed in one respect.
    TgaKind packed(bool acrossRows = false) const {
        TgaKind k = *this;
        k.rle = true;
        k.rleAcrossRows = acrossRows;
        return k;
    }
    TgaKind from(TgaOrigin where) const {
        TgaKind k = *this;
        k.origin = where;
        return k;
    }
    TgaKind indices(int bitsPerIndex, std::uint16_t first) const {
        TgaKind k = *this;
        k.indexBits = bitsPerIndex;
        k.mapFirst = first;
        return k;
    }
};

inline TgaKind tgaKind(TgaKind::Storage storage, int bits) {
    TgaKind k;
    k.storage = storage;
    k.bits = bits;
    return k;
}

// A whole file of picture in kind. A colour-mapped file's map holds every
// colour of the picture once, in order of first appearance (at most 256 for
// 8-bit indices).
inline TgaFixture tgaOf(const RgbaPicture& picture, const TgaKind& kind) {
    TgaFixture f;
    f.width = static_cast<std::uint16_t>(picture.width);
    f.height = static_cast<std::uint16_t>(picture.height);
    f.descriptor = descriptorOf(kind.origin);
    f.id.assign(kind.id.begin(), kind.id.end());
    const std::vector<Rgba> order = storedOrder(picture, kind.origin);
    Bytes stored;
    std::size_t pixelBytes = 0;
    switch (kind.storage) {
        case TgaKind::kGrey:
            f.imageType = 3;
            f.depth = 8;
            pixelBytes = 1;
            for (const Rgba& c : order) stored.push_back(c.r);
            break;
        case TgaKind::kGreyAlpha:
            f.imageType = 3;
            f.depth = 16;
            f.descriptor |= 8;
            pixelBytes = 2;
            for (const Rgba& c : order) {
                stored.push_back(c.r);
                stored.push_back(c.a);
            }
            break;
        case TgaKind::kTrueColour:
            f.imageType = 2;
            f.depth = static_cast<std::uint8_t>(kind.bits);
            f.descriptor |= kind.bits == 32 ? 8 : kind.bits == 16 ? 1 : 0;
            pixelBytes = static_cast<std::size_t>(kind.bits + 7) / 8;
            for (const Rgba& c : order) storeColour(stored, c, kind.bits);
            break;
        case TgaKind::kColourMapped: {
            f.imageType = 1;
            f.colorMapType = 1;
            f.depth = static_cast<std::uint8_t>(kind.indexBits);
            f.mapEntrySize = static_cast<std::uint8_t>(kind.bits);
            f.mapFirst = kind.mapFirst;
            pixelBytes = static_cast<std::size_t>(kind.indexBits) / 8;
            std::vector<Rgba> colours;
            for (const Rgba& c : order) {
                std::size_t index = 0;
                while (index < colours.size() && !(colours[index] == c)) ++index;
                if (index == colours.size()) {
                    colours.push_back(c);
                    storeColour(f.map, c, kind.bits);
                }
                putLe(stored, index + kind.mapFirst, static_cast<int>(pixelBytes));
            }
            f.mapLength = static_cast<std::uint16_t>(colours.size());
            break;
        }
    }
    if (kind.rle) {
        f.imageType = static_cast<std::uint8_t>(f.imageType | 8);
        f.pixels = runLengthPackets(stored, pixelBytes, kind.rleAcrossRows ? 0 : picture.width);
    } else {
        f.pixels = stored;
    }
    return f;
}

}  // namespace bumpnorm::testing
