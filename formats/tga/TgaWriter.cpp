/*
 * Builds an uncompressed TGA from a picture record whose bytes already lie in file order, so rows
 * go out unconverted. writeTga gathers pointers to the header, the rows from last to first and the
 * footer, and passes them to the sink in batches; encodeTga takes the same path into a vector. The
 * size check is not called on that path, so it has to pass beforehand.
 */
#include "formats/tga/TgaWriter.h"

#include <cstring>
#include <string>

namespace bumpnorm {
namespace {

// Rows are handed to the sink in batches of this many.
constexpr std::size_t kRowsPerWrite = 1024;

// Keeps only the low 16 bits: 1025 is stored as 1, 4, but 65537 would become 1, 0.
void putLe16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

// No extension area, no developer area, then the signature.
std::array<std::uint8_t, kTgaFooterBytes> footer() {
    std::array<std::uint8_t, kTgaFooterBytes> f{};
    std::memcpy(f.data() + 8, kTgaFooterSignature, sizeof kTgaFooterSignature);
    return f;
}

}  // namespace

std::array<std::uint8_t, kTgaHeaderBytes> tgaOutputHeader(const Image& image) {
    std::array<std::uint8_t, kTgaHeaderBytes> h{};
    const bool alpha = image.hasAlpha();
    h[2] = kTgaTrueColor;                                       // ImageType
    putLe16(&h[12], static_cast<std::uint32_t>(image.width));   // Width
    putLe16(&h[14], static_cast<std::uint32_t>(image.height));  // Height
    h[16] = alpha ? 32 : 24;                                    // PixelDepth
    // Bit 5 stays clear, marking the first stored row as the bottom one; the loop in writeTga must
    // count down to match.
    h[17] = alpha ? 8 : 0;  // ImageDescriptor: the attribute bits; bottom-left origin
    return h;               // IDLength, the colour map and the origin fields stay 0
}

bool writeTga(const Image& image, ByteSink& sink, Error& error) {
    const auto header = tgaOutputHeader(image);
    static const auto kFooter = footer();
    const std::size_t rowBytes = image.rowBytes();
    std::vector<ConstBytes> parts;
    parts.reserve(kRowsPerWrite + 2);
    parts.push_back({header.data(), header.size()});
    for (std::int32_t r = image.height - 1; r >= 0; --r) {
        parts.push_back({image.row(r), rowBytes});
        // The header counts towards the first batch: 2000 rows go out as the header with 1023
        // rows, then 977 rows with the footer.
        if (parts.size() >= kRowsPerWrite) {
            if (!sink.write(parts.data(), parts.size(), error)) return false;
            parts.clear();
        }
    }
    parts.push_back({kFooter.data(), kFooter.size()});
    return sink.write(parts.data(), parts.size(), error);
}

std::vector<std::uint8_t> encodeTga(const Image& image) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kTgaHeaderBytes + image.byteCount() + kTgaFooterBytes);
    VectorSink sink(bytes);
    Error error;
    writeTga(image, sink, error);
    return bytes;
}

bool acceptSizeForTgaOutput(std::uint64_t width, std::uint64_t height, Error& error) {
    // Each side is judged on its own, so even a one-row picture can be refused for its width.
    if (fitsTgaOutput(width, height)) return true;
    error =
        Error::format(ErrorCode::kTooLarge, "a " + std::to_string(width) + " x " + std::to_string(height) +
                                                " picture is too large: its normal map would not fit in a TGA file");
    return false;
}

}  // namespace bumpnorm
