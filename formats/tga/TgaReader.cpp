// TGA reader. parseLayout reads and checks every header field and the colour
// map, and checks the file's size against the pixels the header claims;
// nothing of the picture's size is allocated until it has succeeded. The
// pixels are then taken one stored row at a time, straight from the file or
// unpacked from run-length packets, and each stored row is placed in the
// record.

#include "formats/tga/TgaReader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "formats/PictureSize.h"
#include "formats/tga/TgaFormat.h"

namespace bumpnorm {
namespace {

// Stored rows are read in blocks of about this size, never less than a row;
// run-length data through a buffer of this size.
constexpr std::size_t kReadBlockBytes = std::size_t{1} << 18;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::string str(std::uint64_t value) {
    return std::to_string(value);
}

bool fail(Error& error, ErrorCode code, std::string message) {
    error = Error::format(code, std::move(message));
    return false;
}

bool truncated(Error& error, const char* where) {
    return fail(error, ErrorCode::kTruncated, std::string("truncated: the file ends inside the ") + where);
}

enum class TgaKind { kColourMapped, kTrueColour, kGrey };

struct Colour {
    std::uint8_t red, green, blue, alpha;
};

// Everything the pixel decoding needs to know, from the header and the map.
struct TgaLayout {
    TgaKind kind = TgaKind::kTrueColour;
    bool rle = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;       // bits per stored pixel
    std::uint32_t pixelBytes = 0;  // bytes per stored pixel
    bool topToBottom = false;
    bool rightToLeft = false;
    bool storesAlpha = false;
    std::uint64_t pixelOffset = 0;
    std::uint32_t mapFirst = 0;
    std::vector<Colour> map;
};

TgaHeader parseHeader(const std::uint8_t* p) {
    TgaHeader h;
    h.idLength = p[0];
    h.colorMapType = p[1];
    h.imageType = p[2];
    h.colorMapFirstEntry = le16(p + 3);
    h.colorMapLength = le16(p + 5);
    h.colorMapEntrySize = p[7];
    h.xOrigin = le16(p + 8);
    h.yOrigin = le16(p + 10);
    h.width = le16(p + 12);
    h.height = le16(p + 14);
    h.pixelDepth = p[16];
    h.imageDescriptor = p[17];
    return h;
}

// A 15 or 16-bit colour: 5 bits each of blue, green and red from the bottom
// up. The top bit is an attribute, never alpha.
Colour colourOfFiveBits(std::uint32_t value) {
    return {widenFiveBits((value >> 10) & 31), widenFiveBits((value >> 5) & 31), widenFiveBits(value & 31), 255};
}

// A stored colour of `bytes` bytes: 2 (5-5-5), 3 (blue, green, red) or 4
// (blue, green, red, alpha).
Colour colourAt(const std::uint8_t* p, std::uint32_t bytes) {
    switch (bytes) {
        case 2:
            return colourOfFiveBits(le16(p));
        case 3:
            return {p[2], p[1], p[0], 255};
        default:
            return {p[2], p[1], p[0], p[3]};
    }
}

bool chooseKind(const TgaHeader& h, TgaLayout& layout, Error& error) {
    if (h.colorMapType != kTgaNoColorMap && h.colorMapType != kTgaColorMap)
        return fail(error, ErrorCode::kNotAPicture, "not a TGA file: unknown colour map type " + str(h.colorMapType));
    switch (h.imageType) {
        case kTgaNoImage:
            return fail(error, ErrorCode::kUnsupportedKind, "the TGA file holds no picture (image type 0)");
        case kTgaColorMapped:
        case kTgaColorMapped | kTgaRleFlag:
            layout.kind = TgaKind::kColourMapped;
            break;
        case kTgaTrueColor:
        case kTgaTrueColor | kTgaRleFlag:
            layout.kind = TgaKind::kTrueColour;
            break;
        case kTgaGrey:
        case kTgaGrey | kTgaRleFlag:
            layout.kind = TgaKind::kGrey;
            break;
        case kTgaHuffmanColorMapped:
        case kTgaHuffmanColorMappedQuadtree:
            return fail(error, ErrorCode::kUnsupportedKind, "Huffman-compressed TGA data is not supported");
        default:
            return fail(error, ErrorCode::kNotAPicture, "not a TGA file: unknown image type " + str(h.imageType));
    }
    layout.rle = (h.imageType & kTgaRleFlag) != 0;
    const std::uint32_t depth = h.pixelDepth;
    bool known = false;
    const char* kind = "";
    switch (layout.kind) {
        case TgaKind::kColourMapped:
            known = depth == 8 || depth == 16;
            kind = "colour-mapped";
            break;
        case TgaKind::kTrueColour:
            known = depth == 15 || depth == 16 || depth == 24 || depth == 32;
            kind = "true-colour";
            break;
        case TgaKind::kGrey:
            known = depth == 8 || depth == 16;
            kind = "grey";
            break;
    }
    if (!known)
        return fail(error, ErrorCode::kUnsupportedKind,
                    "unsupported bit depth " + str(depth) + " for a " + kind + " TGA file");
    layout.depth = depth;
    layout.pixelBytes = (depth + 7) / 8;
    if ((h.imageDescriptor & kTgaInterleaveMask) != 0)
        return fail(error, ErrorCode::kUnsupportedKind, "interleaved TGA rows are not supported");
    layout.topToBottom = (h.imageDescriptor & kTgaTopToBottom) != 0;
    layout.rightToLeft = (h.imageDescriptor & kTgaRightToLeft) != 0;
    layout.storesAlpha =
        (layout.kind == TgaKind::kTrueColour && depth == 32) || (layout.kind == TgaKind::kGrey && depth == 16);
    if (h.colorMapType == kTgaColorMap) {
        const std::uint32_t entry = h.colorMapEntrySize;
        if (entry != 15 && entry != 16 && entry != 24 && entry != 32)
            return fail(error, ErrorCode::kUnsupportedKind, "unsupported colour map entry size " + str(entry));
    }
    if (layout.kind == TgaKind::kColourMapped) {
        if (h.colorMapType != kTgaColorMap)
            return fail(error, ErrorCode::kDamaged, "a colour-mapped TGA file without a colour map");
        if (h.colorMapLength == 0) return fail(error, ErrorCode::kDamaged, "the colour map has no entries");
        layout.storesAlpha = h.colorMapEntrySize == 32;
    }
    return true;
}

// The fewest bytes that hold the pixels: every pixel stored, or for
// run-length data one packet of a repeated pixel per kMaxTgaPacketPixels.
std::uint64_t leastPixelBytes(const TgaLayout& layout) {
    const std::uint64_t pixels = std::uint64_t{layout.width} * layout.height;
    if (!layout.rle) return pixels * layout.pixelBytes;
    return (pixels + kMaxTgaPacketPixels - 1) / kMaxTgaPacketPixels * (1 + layout.pixelBytes);
}

bool parseLayout(ByteSource& source, const DecodeOptions& options, TgaLayout& layout, Error& error) {
    const std::uint64_t fileSize = source.size();
    std::array<std::uint8_t, kTgaHeaderBytes> bytes{};
    if (fileSize < bytes.size()) return truncated(error, "header");
    if (!source.readAt(0, bytes.data(), bytes.size(), error)) return false;
    const TgaHeader h = parseHeader(bytes.data());
    if (!chooseKind(h, layout, error)) return false;
    if (h.width == 0) return fail(error, ErrorCode::kDamaged, "invalid width 0");
    if (h.height == 0) return fail(error, ErrorCode::kDamaged, "invalid height 0");
    if (!checkPictureSize(h.width, h.height, options, error)) return false;
    layout.width = h.width;
    layout.height = h.height;

    const std::uint64_t idEnd = kTgaHeaderBytes + std::uint64_t{h.idLength};
    if (fileSize < idEnd) return truncated(error, "image ID");
    const std::uint32_t entryBytes = (h.colorMapEntrySize + 7u) / 8u;
    const std::uint64_t mapEnd =
        idEnd + (h.colorMapType == kTgaColorMap ? std::uint64_t{h.colorMapLength} * entryBytes : 0);
    if (fileSize < mapEnd) return truncated(error, "colour map");
    layout.pixelOffset = mapEnd;
    if (fileSize - mapEnd < leastPixelBytes(layout)) return truncated(error, "pixel data");
    // Every field is checked: the map (at most 64 Ki entries) may be read.
    if (layout.kind == TgaKind::kColourMapped) {
        std::vector<std::uint8_t> stored(std::size_t{h.colorMapLength} * entryBytes);
        if (!source.readAt(idEnd, stored.data(), stored.size(), error)) return false;
        layout.mapFirst = h.colorMapFirstEntry;
        layout.map.resize(h.colorMapLength);
        for (std::size_t i = 0; i < layout.map.size(); ++i)
            layout.map[i] = colourAt(stored.data() + i * entryBytes, entryBytes);
    }
    return true;
}

// Stored rows, first to last, as they lie in the file or unpacked from its
// run-length packets.
class StoredRows {
public:
    StoredRows(ByteSource& source, const TgaLayout& layout)
        : source_(source),
          layout_(layout),
          rowBytes_(std::size_t{layout.width} * layout.pixelBytes),
          position_(layout.pixelOffset) {}

    // The next stored row (width x pixelBytes bytes), valid until the next
    // call; null, with error set, when the file ends first or cannot be read.
    const std::uint8_t* next(Error& error) { return layout_.rle ? nextUnpacked(error) : nextStored(error); }

private:
    const std::uint8_t* nextStored(Error& error) {
        if (blockRow_ == blockRows_) {
            const std::uint64_t rowsLeft = layout_.height - rowsRead_;
            blockRows_ = static_cast<std::size_t>(
                std::min<std::uint64_t>(rowsLeft, std::max<std::size_t>(1, kReadBlockBytes / rowBytes_)));
            buffer_.resize(blockRows_ * rowBytes_);
            // parseLayout found every stored byte inside the file.
            if (!source_.readAt(position_, buffer_.data(), buffer_.size(), error)) return nullptr;
            position_ += buffer_.size();
            blockRow_ = 0;
        }
        ++rowsRead_;
        return buffer_.data() + rowBytes_ * blockRow_++;
    }

    // At least count bytes unread in the buffer, refilled from the file.
    bool ensure(std::size_t count, Error& error) {
        if (end_ - start_ >= count) return true;
        if (buffer_.empty()) buffer_.resize(kReadBlockBytes);
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        const std::uint64_t left = source_.size() - position_;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size() - end_));
        if (!source_.readAt(position_, buffer_.data() + end_, wanted, error)) return false;
        position_ += wanted;
        end_ += wanted;
        return end_ - start_ >= count || truncated(error, "pixel data");
    }

    // A packet's header byte gives its count (the low 7 bits, plus one) and
    // its kind: one pixel repeated (top bit set) or that many pixels stored.
    // Packets run on across rows.
    const std::uint8_t* nextUnpacked(Error& error) {
        row_.resize(rowBytes_);
        const std::size_t pixelBytes = layout_.pixelBytes;
        std::size_t x = 0;
        while (x < layout_.width) {
            const std::size_t room = layout_.width - x;
            if (repeatsLeft_ > 0) {
                const std::size_t n = std::min<std::size_t>(repeatsLeft_, room);
                for (std::size_t i = 0; i < n; ++i)
                    std::memcpy(&row_[(x + i) * pixelBytes], repeated_.data(), pixelBytes);
                repeatsLeft_ -= static_cast<std::uint32_t>(n);
                x += n;
            } else if (storedLeft_ > 0) {
                const std::size_t n = std::min<std::size_t>(storedLeft_, room);
                if (!ensure(n * pixelBytes, error)) return nullptr;
                std::memcpy(&row_[x * pixelBytes], buffer_.data() + start_, n * pixelBytes);
                start_ += n * pixelBytes;
                storedLeft_ -= static_cast<std::uint32_t>(n);
                x += n;
            } else {
                if (!ensure(1, error)) return nullptr;
                const std::uint8_t packet = buffer_[start_++];
                const std::uint32_t count = (packet & 0x7Fu) + 1;
                if ((packet & 0x80u) != 0) {
                    if (!ensure(pixelBytes, error)) return nullptr;
                    std::memcpy(repeated_.data(), buffer_.data() + start_, pixelBytes);
                    start_ += pixelBytes;
                    repeatsLeft_ = count;
                } else {
                    storedLeft_ = count;
                }
            }
        }
        return row_.data();
    }

    ByteSource& source_;
    const TgaLayout& layout_;
    const std::size_t rowBytes_;
    std::uint64_t position_;  // the next byte of the file to read
    std::vector<std::uint8_t> buffer_;
    // Stored rows: the rows in the buffer, the next one handed out.
    std::size_t blockRows_ = 0;
    std::size_t blockRow_ = 0;
    std::uint64_t rowsRead_ = 0;
    // Run-length data: the unread bytes of the buffer, the packet under way.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint32_t repeatsLeft_ = 0;
    std::uint32_t storedLeft_ = 0;
    std::array<std::uint8_t, 4> repeated_{};
    std::vector<std::uint8_t> row_;
};

// Places one stored row at out (the record's row), mirrored when stored
// right to left, each pixel's colour given by colourOf(stored pixel).
template <typename ColourOf>
void placeRow(const TgaLayout& layout, const std::uint8_t* stored, std::uint8_t* out, std::size_t step, bool keepAlpha,
              ColourOf colourOf) {
    const std::size_t width = layout.width;
    const std::size_t pixelBytes = layout.pixelBytes;
    const std::ptrdiff_t advance =
        layout.rightToLeft ? -static_cast<std::ptrdiff_t>(step) : static_cast<std::ptrdiff_t>(step);
    std::uint8_t* o = layout.rightToLeft ? out + (width - 1) * step : out;
    for (std::size_t x = 0; x < width; ++x, o += advance) {
        const Colour c = colourOf(stored + x * pixelBytes);
        o[0] = c.red;
        o[1] = c.green;
        o[2] = c.blue;
        if (keepAlpha) o[3] = c.alpha;
    }
}

// The first index of a stored row of indices that falls outside the map.
bool checkIndices(const TgaLayout& layout, const std::uint8_t* stored, Error& error) {
    const std::uint32_t last = layout.mapFirst + static_cast<std::uint32_t>(layout.map.size()) - 1;
    for (std::size_t x = 0; x < layout.width; ++x) {
        const std::uint32_t index = layout.pixelBytes == 1 ? stored[x] : le16(stored + 2 * x);
        if (index < layout.mapFirst || index > last)
            return fail(error, ErrorCode::kDamaged,
                        "pixel index " + str(index) + " is outside the colour map of entries " + str(layout.mapFirst) +
                            " to " + str(last));
    }
    return true;
}

bool placeStoredRow(const TgaLayout& layout, const std::uint8_t* stored, Image& image, std::uint32_t storedRow,
                    Error& error) {
    const std::uint32_t r = layout.topToBottom ? storedRow : layout.height - 1 - storedRow;
    std::uint8_t* out = image.row(static_cast<std::int32_t>(r));
    const std::size_t step = image.pixelBytes();
    const bool keepAlpha = image.hasAlpha();
    switch (layout.kind) {
        case TgaKind::kGrey:
            if (layout.pixelBytes == 1) {
                placeRow(layout, stored, out, step, keepAlpha, [](const std::uint8_t* p) {
                    return Colour{p[0], p[0], p[0], 255};
                });
            } else {
                placeRow(layout, stored, out, step, keepAlpha, [](const std::uint8_t* p) {
                    return Colour{p[0], p[0], p[0], p[1]};
                });
            }
            return true;
        case TgaKind::kTrueColour: {
            const std::uint32_t bytes = layout.pixelBytes;
            if (bytes == 3) {
                placeRow(layout, stored, out, step, keepAlpha, [](const std::uint8_t* p) {
                    return Colour{p[2], p[1], p[0], 255};
                });
            } else {
                placeRow(layout, stored, out, step, keepAlpha,
                         [bytes](const std::uint8_t* p) { return colourAt(p, bytes); });
            }
            return true;
        }
        case TgaKind::kColourMapped: {
            if (!checkIndices(layout, stored, error)) return false;
            const Colour* map = layout.map.data();
            const std::uint32_t first = layout.mapFirst;
            if (layout.pixelBytes == 1) {
                placeRow(layout, stored, out, step, keepAlpha,
                         [map, first](const std::uint8_t* p) { return map[p[0] - first]; });
            } else {
                placeRow(layout, stored, out, step, keepAlpha,
                         [map, first](const std::uint8_t* p) { return map[le16(p) - first]; });
            }
            return true;
        }
    }
    return false;
}

}  // namespace

bool decodeTga(ByteSource& source, Image& image, Error& error, const DecodeOptions& options) {
    image.clear();
    TgaLayout layout;
    if (!parseLayout(source, options, layout, error)) return false;
    const bool keepAlpha = options.keepAlpha && layout.storesAlpha;
    const auto width = static_cast<std::int32_t>(layout.width), height = static_cast<std::int32_t>(layout.height);
    if (!image.allocate(width, height, keepAlpha ? 32 : 24)) {
        error = Error::outOfMemory(width, height);
        return false;
    }
    StoredRows rows(source, layout);
    for (std::uint32_t r = 0; r < layout.height; ++r) {
        const std::uint8_t* stored = rows.next(error);
        if (stored == nullptr || !placeStoredRow(layout, stored, image, r, error)) {
            image.clear();
            return false;
        }
    }
    return true;
}

bool decodeTga(const std::uint8_t* data, std::size_t size, Image& image, Error& error, const DecodeOptions& options) {
    MemorySource source(data, size);
    return decodeTga(source, image, error, options);
}

}  // namespace bumpnorm
