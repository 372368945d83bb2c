#include "image/Image.h"

#include <sys/mman.h>

#include <cstdlib>

namespace bumpnorm {

Error Error::outOfMemory(std::int64_t width, std::int64_t height) {
    return {Kind::kOutOfMemory,
            "not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) + " picture"};
}

namespace {

// Large buffers are aligned to and backed by 2 MiB pages where the system
// offers them: touching a picture of hundreds of megabytes page by page costs
// as much as converting it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::uint8_t* allocatePixels(std::size_t bytes) {
    if (bytes < kHugePageBytes) return static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
    void* memory = nullptr;
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (posix_memalign(&memory, kHugePageBytes, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(memory, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint8_t*>(memory);
}

}  // namespace

void PixelBufferDeleter::operator()(std::uint8_t* pixels) const {
    std::free(pixels);
}

bool Image::allocate(std::int32_t newWidth, std::int32_t newHeight, std::int32_t newBitsPerPixel) {
    clear();
    if (newWidth < 0 || newHeight < 0 || !validBitsPerPixel(newBitsPerPixel)) return false;
    const std::size_t bytes = static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight) *
                              static_cast<std::size_t>(newBitsPerPixel / 8);
    pixels.reset(allocatePixels(bytes));
    if (!pixels) return false;
    width = newWidth;
    height = newHeight;
    bitsPerPixel = newBitsPerPixel;
    return true;
}

void Image::clear() {
    pixels.reset();
    width = height = bitsPerPixel = 0;
}

}  // namespace bumpnorm
