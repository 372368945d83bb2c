/*
 * Turns a headerless file of 16-bit samples into a 48-bit picture whose three channels all hold
 * the sample. With no header to consult, the shape comes first: rawShape takes it from the
 * caller's layout or derives a square from the file's length. decodeRaw then checks that shape
 * against the size limits, allocates, and reads whole rows block by block. The caller's image is
 * cleared at the start and filled only after the last block, so a failure leaves no partial
 * picture in it.
 */
#include "formats/raw/RawReader.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "formats/FormatTable.h"
#include "formats/PictureSize.h"

namespace bumpnorm {
namespace {

// Rows are read in blocks of about this many bytes, so that a large file
// costs one buffer of this size besides the picture.
constexpr std::size_t kRawReadBlockBytes = std::size_t{4} << 20;

std::string bytesText(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The largest s with s * s <= n.
std::uint64_t squareRootFloor(std::uint64_t n) {
    auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (s > 0 && s * s > n) --s;
    while ((s + 1) * (s + 1) <= n) ++s;
    return s;
}

}  // namespace

bool isRawFileName(const std::string& path) {
    return nameHasExtensionOf(path, formatRow(FormatId::kRaw));
}

bool rawShape(const RawLayout& layout, std::uint64_t fileBytes, std::uint32_t& width, std::uint32_t& height,
              Error& error) {
    // Both sides must be positive to count as given; with only one set, the square is tried
    // instead.
    if (layout.width > 0 && layout.height > 0) {
        width = static_cast<std::uint32_t>(layout.width);
        height = static_cast<std::uint32_t>(layout.height);
        // Widened before multiplying, since the product of two 32-bit sides can overflow 32 bits.
        const std::uint64_t expected = std::uint64_t{width} * height * kRawBytesPerSample;
        if (fileBytes == expected) return true;
        // The shape was given: the file does not match it.
        error = Error::format(ErrorCode::kDamaged, "a RAW file of " + bytesText(fileBytes) + " does not hold " +
                                                       std::to_string(width) + " x " + std::to_string(height) +
                                                       " 16-bit samples (" + bytesText(expected) + ")");
        return false;
    }
    const std::uint64_t samples = fileBytes / kRawBytesPerSample;
    const std::uint64_t side = squareRootFloor(samples);
    // 131072 bytes are 65536 samples, so 256 x 256; 131074 bytes leave one sample over and are
    // refused. Zero needs its own test because 0 * 0 == 0 would pass as a square.
    if (fileBytes == 0 || fileBytes % kRawBytesPerSample != 0 || side * side != samples || side > kMaxPictureSide) {
        error = Error::format(ErrorCode::kRawShapeUnknown,
                              "a RAW file of " + bytesText(fileBytes) + " is no square of 16-bit samples");
        return false;
    }
    width = height = static_cast<std::uint32_t>(side);
    return true;
}

bool decodeRaw(ByteSource& source, Image& image, Error& error, const DecodeOptions& options) {
    image.clear();
    std::uint32_t width = 0, height = 0;
    if (!rawShape(options.raw, source.size(), width, height, error) ||
        !checkPictureSize(width, height, options, error))
        return false;
    Image decoded;
    if (!decoded.allocate(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 48)) {
        error = Error::outOfMemory(width, height);
        return false;
    }
    const std::size_t storedRowBytes = std::size_t{width} * kRawBytesPerSample;
    // At least one row, even when a single row exceeds the block size. rawShape accepts no zero
    // width, so the divisor is not zero.
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, kRawReadBlockBytes / storedRowBytes);
    std::vector<std::uint8_t> block;
    try {
        block.resize(storedRowBytes * std::min<std::size_t>(rowsPerBlock, height));
    } catch (const std::bad_alloc&) {
        error = Error::outOfMemory(width, height);
        return false;
    }
    const bool bigEndian = options.raw.bigEndian;
    for (std::uint32_t top = 0; top < height;) {
        const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(rowsPerBlock, height - top));
        if (!source.readAt(std::uint64_t{top} * storedRowBytes, block.data(), storedRowBytes * rows, error))
            return false;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* in = block.data() + storedRowBytes * r;
            auto* out = reinterpret_cast<std::uint16_t*>(decoded.row(static_cast<std::int32_t>(top + r)));
            for (std::uint32_t c = 0; c < width; ++c, in += 2, out += 3) {
                // Bytes 12 34 (hex) become 0x1234 when big-endian, 0x3412 otherwise, whatever the
                // host's own order.
                const auto v = static_cast<std::uint16_t>(bigEndian ? (in[0] << 8) | in[1] : in[0] | (in[1] << 8));
                out[0] = out[1] = out[2] = v;
            }
        }
        top += rows;
    }
    image = std::move(decoded);
    return true;
}

}  // namespace bumpnorm
