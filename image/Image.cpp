#include "image/Image.h"

#include <new>

namespace bumpnorm {

Error Error::outOfMemory(std::int64_t width, std::int64_t height) {
    return {Kind::kOutOfMemory,
            "not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) + " picture"};
}

bool Image::allocate(std::int32_t newWidth, std::int32_t newHeight) {
    clear();
    const std::size_t bytes = static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight) * 3;
    pixels.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (!pixels) return false;
    width = newWidth;
    height = newHeight;
    bitsPerPixel = 24;
    return true;
}

void Image::clear() {
    pixels.reset();
    width = height = bitsPerPixel = 0;
}

}  // namespace bumpnorm
