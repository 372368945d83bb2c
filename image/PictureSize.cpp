#include "image/PictureSize.h"

#include <string>

#include "image/png/PngFormat.h"

namespace bumpnorm {

bool checkPictureSize(std::uint64_t width, std::uint64_t height, const DecodeOptions& options, Error& error) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width > kMaxPictureSide || height > kMaxPictureSide ||
        (options.boundByBmpOutput && !fitsBmpOutput(width, height))) {
        error = Error::format("a " + size + " picture is too large: its normal map would not fit in a BMP file");
        return false;
    }
    if (width * height > options.maxPixels) {
        error = Error::format("a " + size + " picture is larger than this reader allows");
        return false;
    }
    return true;
}

}  // namespace bumpnorm
