#include "formats/PictureSize.h"

#include <string>

#include "formats/png/PngFormat.h"

namespace bumpnorm {

bool checkPictureSize(std::uint64_t width, std::uint64_t height, const DecodeOptions& options, Error& error) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width > kMaxPictureSide || height > kMaxPictureSide ||
        (options.boundByBmpOutput && !fitsBmpOutput(width, height))) {
        error = Error::format(ErrorCode::kTooLarge,
                              "a " + size + " picture is too large: its normal map would not fit in a BMP file");
        return false;
    }
    if (width * height > options.maxPixels) {
        error = Error::format(ErrorCode::kTooLarge, "a " + size + " picture is larger than this reader allows");
        return false;
    }
    return true;
}

std::string oneLine(std::string text) {
    if (text.size() > kMaxQuotedTextBytes) text = text.substr(0, kMaxQuotedTextBytes) + "...";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

}  // namespace bumpnorm
