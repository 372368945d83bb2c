// The arithmetic that defines every output byte, and the reference
// generators that apply it pixel by pixel.

#include "normalmap/GeneratorShared.h"
#include "normalmap/NormalMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace bumpnorm {
using namespace generator;

namespace generator {

int edgeIndex(int k, int n, EdgeMode edges) {
    if (edges == EdgeMode::kWrap) return wrapIndex(k, n);
    return std::min(std::max(k, 0), n - 1);
}

}  // namespace generator

int wrapIndex(int k, int n) {
    if (k < 0) return k + n;
    if (k >= n) return k - n;
    return k;
}

float clampToRange(float value, float low, float high) {
    if (!(value >= low)) return low;  // also catches not-a-number
    if (value > high) return high;
    return value;
}

std::uint8_t encodeComponent(float n) {
    const auto v = static_cast<float>((static_cast<double>(n) + 1.0) / 2.0 * 255.0);
    return static_cast<std::uint8_t>(clampToRange(v, 0.0f, 255.0f));
}

std::uint16_t encodeComponent16(float n) {
    const auto v = static_cast<float>((static_cast<double>(n) + 1.0) / 2.0 * 65535.0);
    return static_cast<std::uint16_t>(clampToRange(v, 0.0f, 65535.0f));
}

// Each step rounds to single precision; the arithmetic inside a step is done
// in double precision. Division by a zero length gives not-a-number, which
// encodes as 0.
UnitNormal unitNormalFromSlopes(float gx, float gy, double bumpiness) {
    const auto bz = static_cast<float>(bumpiness);
    const double sum =
        bumpiness * static_cast<double>(bz) + static_cast<double>(gy) * gy + static_cast<double>(gx) * gx;
    const auto len = static_cast<float>(std::sqrt(sum));
    const auto nx = static_cast<float>(static_cast<double>(gx) / len);
    const auto ny = static_cast<float>(static_cast<double>(gy) / len);
    const auto nz = static_cast<float>(static_cast<double>(bz) / len);
    return {nx, ny, nz};
}

UnitNormal normalFromNumerators(int numeratorX, int numeratorY, const KernelWeights& weights,
                                const NormalOptions& options) {
    const auto gx = static_cast<float>(numeratorX / static_cast<double>(weights.divisor));
    const auto gy = static_cast<float>(numeratorY / static_cast<double>(weights.divisor));
    UnitNormal n = unitNormalFromSlopes(gx, gy, options.bumpiness);
    if (options.yDown) n.y = -n.y;
    return n;
}

UnitNormal unitNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    return unitNormalFromSlopes(static_cast<float>(leftMinusRight / 2.0), static_cast<float>(downMinusUp / 2.0),
                                bumpiness);
}

EncodedNormal encodeNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    const UnitNormal n = unitNormal(leftMinusRight, downMinusUp, bumpiness);
    return {encodeComponent(n.z), encodeComponent(n.y), encodeComponent(n.x)};
}

KernelWeights kernelWeights(SlopeKernel kernel, int bitsPerSample) {
    const int scale = bitsPerSample == 16 ? 257 : 1;
    switch (kernel) {
        case SlopeKernel::kSobel:
            return {1, 2, 8 * scale};
        case SlopeKernel::kScharr:
            return {3, 10, 32 * scale};
        case SlopeKernel::kCentral:
            break;
    }
    return {0, 1, 2 * scale};
}

unsigned heightAsAlpha(unsigned h, int bitsPerSample, int outputDepth) {
    if (bitsPerSample == outputDepth) return h;
    if (bitsPerSample == 16) return (h * kTop8 + kTop16 / 2) / kTop16;
    return h * 257;
}

int normalMapBitsPerPixel(const NormalOptions& options) {
    return (options.alphaHeight ? 4 : 3) * (options.depth == 16 ? 16 : 8);
}

bool generateNormalMapReference(const HeightView& heights, const NormalOptions& options, Image& normalMap) {
    if (!validView(heights) || (options.depth != 8 && options.depth != 16)) return false;
    if (heights.fill != nullptr) {
        // The reference reads single samples: make the rows' heights first.
        const std::size_t rowBytes = static_cast<std::size_t>(heights.width) * (heights.bitsPerSample / 8);
        std::vector<std::uint8_t> plane(rowBytes * static_cast<std::size_t>(heights.height));
        for (int r = 0; r < heights.height; ++r)
            heights.fill(heights.data + heights.rowStride * r, plane.data() + rowBytes * static_cast<unsigned>(r),
                         heights.width);
        HeightView dense = heights;
        dense.data = plane.data();
        dense.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        dense.sampleStride = heights.bitsPerSample / 8;
        dense.fill = nullptr;
        return generateNormalMapReference(dense, options, normalMap);
    }
    const int width = heights.width, height = heights.height;
    if (!normalMap.allocate(width, height, normalMapBitsPerPixel(options))) return false;
    auto h = [&](int r, int c) -> int {
        const std::uint8_t* sample = heights.data + heights.rowStride * r + heights.sampleStride * c;
        if (heights.bitsPerSample == 8) return *sample;
        std::uint16_t value;
        std::memcpy(&value, sample, sizeof value);
        return value;
    };
    const KernelWeights w = kernelWeights(options.kernel, heights.bitsPerSample);
    const int channels = options.alphaHeight ? 4 : 3;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const int left = edgeIndex(c - 1, width, options.edges), right = edgeIndex(c + 1, width, options.edges);
            const int up = edgeIndex(r - 1, height, options.edges), down = edgeIndex(r + 1, height, options.edges);
            const int numeratorX = w.side * (h(up, left) - h(up, right)) + w.middle * (h(r, left) - h(r, right)) +
                                   w.side * (h(down, left) - h(down, right));
            const int numeratorY = w.side * (h(down, left) - h(up, left)) + w.middle * (h(down, c) - h(up, c)) +
                                   w.side * (h(down, right) - h(up, right));
            const UnitNormal n = normalFromNumerators(numeratorX, numeratorY, w, options);
            const unsigned samples[4] = {
                0, 0, 0, heightAsAlpha(static_cast<unsigned>(h(r, c)), heights.bitsPerSample, options.depth)};
            for (int k = 0; k < channels; ++k) {
                unsigned value = samples[k];
                if (k < 3) {
                    const float first = options.order == SampleOrder::kXyz ? n.x : n.z;
                    const float third = options.order == SampleOrder::kXyz ? n.z : n.x;
                    const float component = k == 0 ? first : k == 1 ? n.y : third;
                    value = options.depth == 16 ? encodeComponent16(component) : encodeComponent(component);
                }
                std::uint8_t* pixel = normalMap.row(r) + static_cast<std::size_t>(c) * normalMap.pixelBytes();
                if (options.depth == 16) {
                    const auto sample = static_cast<std::uint16_t>(value);
                    std::memcpy(pixel + 2 * k, &sample, sizeof sample);
                } else {
                    pixel[k] = static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return true;
}

bool generateNormalMapReference(const Image& heightmap, double bumpiness, Image& normalMap) {
    if (!normalMap.allocate(heightmap.width, heightmap.height)) return false;
    const int width = heightmap.width, height = heightmap.height;
    auto h = [&](int r, int c) { return heightmap.row(r)[3 * c]; };
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const int left = wrapIndex(c - 1, width), right = wrapIndex(c + 1, width);
            const int up = wrapIndex(r - 1, height), down = wrapIndex(r + 1, height);
            const EncodedNormal n = encodeNormal(h(r, left) - h(r, right), h(down, c) - h(up, c), bumpiness);
            std::copy(n.begin(), n.end(), normalMap.row(r) + 3 * c);
        }
    }
    return true;
}

}  // namespace bumpnorm
