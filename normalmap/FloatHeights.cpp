/*
 * Turns a picture of float samples into a tangent-space normal map, by treating one sample, or a
 * mix of the colours, as a height. A finiteness check runs first, then rows are split among
 * threads. Each thread slides a window of three height rows down its own range, and an encoder
 * turns the slopes inside that window into unit normals and packed samples. The visitor entry
 * point uses the same window and slope code but hands over unpacked normals row by row, and it
 * skips the checks, so its caller must bring a float picture with finite heights.
 */
#include "normalmap/FloatHeights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/Parallel.h"
#include "normalmap/NormalMap.h"

namespace bumpnorm {
namespace {

// Heights stay fractional and unclamped after this scaling: a sample of 0.5 becomes 127.5 and one
// of 2.0 becomes 510, so detail beyond 0..1 still shapes the slopes.
constexpr double kHeightUnitsPerSample = 255.0;

// The samples the rule reads: one of red, green, blue, alpha, or all three
// colours for luma and max.
struct ReadSamples {
    int first, count;
};

// Must agree with the indices floatHeightSample reads, because checkFloatHeights tests just these
// samples before the heights are used.
ReadSamples samplesRead(HeightSource channel) {
    switch (channel) {
        case HeightSource::kRed:
            return {0, 1};
        case HeightSource::kGreen:
            return {1, 1};
        case HeightSource::kBlue:
            return {2, 1};
        case HeightSource::kAlpha:
            return {3, 1};
        case HeightSource::kLuma:
        case HeightSource::kMax:
            break;
    }
    return {0, 3};
}

// The column or row next to k, by the edge rule.
int neighbour(int k, int n, EdgeMode edges) {
    // Without wrapping, the index is clamped to the border: with n = 4, k = -1 gives 0 and k = 4
    // gives 3. The difference across a border then spans one step instead of two.
    if (edges == EdgeMode::kWrap) return wrapIndex(k, n);
    return std::min(std::max(k, 0), n - 1);
}

// The height units of one picture row, by the rule and invert.
void heightRow(const Image& picture, int r, HeightSource channel, bool invert, double* out) {
    const auto* pixel = reinterpret_cast<const float*>(picture.row(r));
    const int channels = picture.channels();
    for (int c = 0; c < picture.width; ++c, pixel += channels) {
        const double v = floatHeightSample(pixel, channels, channel);
        out[c] = kHeightUnitsPerSample * (invert ? 1.0 - v : v);
    }
}

// The height as an alpha sample of `top` (255 or 65535): h / 255 gives back
// v (after invert) exactly enough for the clamp and rounding.
unsigned alphaOf(double v, double top) {
    // Clamping comes before the cast, since converting a negative or too large double to unsigned
    // is undefined. With top = 255, v = 0.5 gives floor(128.0) = 128 and v = 1.7 gives 255.
    const double clamped = std::min(std::max(v, 0.0), 1.0);
    return static_cast<unsigned>(std::floor(clamped * top + 0.5));
}

// Holds picture by reference, so the picture must outlive the encoder. The methods are const and
// change no member, which lets the worker threads share one encoder.
struct RowEncoder {
    const Image& picture;
    HeightSource channel;
    bool invert;
    NormalOptions options;
    KernelWeights weights;

    // Column c's unit vector from the height rows r - 1, r and r + 1.
    UnitNormal unitNormalAt(const double* up, const double* here, const double* down, int c) const {
        const int width = picture.width;
        const double a = weights.side, b = weights.middle, d = weights.divisor;
        const int l = neighbour(c - 1, width, options.edges), rr = neighbour(c + 1, width, options.edges);
        double nx = 0.0;
        // Differences run left minus right, so nx is positive where the height falls towards the
        // right. On a ramp rising 2 per column each pair gives -4 inside the picture, but -2 at a
        // clamped border.
        nx += a * (up[l] - up[rr]);
        nx += b * (here[l] - here[rr]);
        nx += a * (down[l] - down[rr]);
        double ny = 0.0;
        // Here it is lower row minus upper row, so ny is positive where the height falls towards
        // the top of the picture.
        ny += a * (down[l] - up[l]);
        ny += b * (down[c] - up[c]);
        ny += a * (down[rr] - up[rr]);
        const auto gx = static_cast<float>(nx / d);
        const auto gy = static_cast<float>(ny / d);
        UnitNormal n = unitNormalFromSlopes(gx, gy, options.bumpiness);
        // Flipping the sign after normalising leaves the length and the other two components
        // alone.
        if (options.yDown) n.y = -n.y;
        return n;
    }

    // Column c's height as an alpha sample of options.depth bits.
    unsigned alphaAt(const float* pixels, int c) const {
        // Reads the sample again instead of taking it from the height row, because alphaOf wants v
        // on the 0..1 scale, not multiplied by 255.
        const double v =
            floatHeightSample(pixels + static_cast<std::size_t>(c) * picture.channels(), picture.channels(), channel);
        return alphaOf(invert ? 1.0 - v : v, options.depth == 16 ? 65535.0 : 255.0);
    }

    // Writes width * channels samples to out, each one or two bytes by depth, so out must have
    // room for a full row.
    void encode(const double* up, const double* here, const double* down, int r, std::uint8_t* out) const {
        const int width = picture.width;
        const int channels = options.alphaHeight ? 4 : 3;
        const auto* pixels = reinterpret_cast<const float*>(picture.row(r));
        for (int c = 0; c < width; ++c) {
            const UnitNormal n = unitNormalAt(up, here, down, c);
            const unsigned alpha = options.alphaHeight ? alphaAt(pixels, c) : 0u;
            // z, y, x by default; x, y, z for a texture uploaded as it is.
            const bool xyz = options.order == SampleOrder::kXyz;
            // Just x and z trade places; y is the middle sample in both orders.
            const float first = xyz ? n.x : n.z, third = xyz ? n.z : n.x;
            if (options.depth == 16) {
                const std::uint16_t samples[4] = {encodeComponent16(first), encodeComponent16(n.y),
                                                  encodeComponent16(third), static_cast<std::uint16_t>(alpha)};
                // Copying bytes avoids any need for out to be aligned for 16-bit values, and
                // stores them in the machine's byte order. With three channels the fourth entry is
                // left behind. For four channels, column 2 starts at byte 16.
                std::memcpy(out + static_cast<std::size_t>(c) * channels * 2, samples,
                            static_cast<std::size_t>(channels) * 2);
            } else {
                const std::uint8_t samples[4] = {encodeComponent(first), encodeComponent(n.y), encodeComponent(third),
                                                 static_cast<std::uint8_t>(alpha)};
                std::memcpy(out + static_cast<std::size_t>(c) * channels, samples, static_cast<std::size_t>(channels));
            }
        }
    }
};

// Calls take(r, up, here, down) for the rows first .. end - 1 in order, with
// the height rows r - 1, r and r + 1 by the edge rule. False when memory
// for the three rows runs out.
template <typename Take>
bool forEachHeightWindow(const Image& picture, HeightSource channel, bool invert, EdgeMode edges, int first, int end,
                         Take&& take) {
    // An empty range counts as success and needs no memory.
    if (first >= end) return true;
    const int width = picture.width, height = picture.height;
    // Three rows of heights, moved down one row at a time.
    std::unique_ptr<double[]> rows(new (std::nothrow) double[3 * static_cast<std::size_t>(width)]);
    if (!rows) return false;
    double* up = rows.get();
    double* here = up + width;
    double* down = here + width;
    // A range that starts mid-picture computes the row above it afresh, so the result doesn't
    // depend on how the rows are divided: a range starting at 10 reads row 9 itself.
    heightRow(picture, neighbour(first - 1, height, edges), channel, invert, up);
    heightRow(picture, first, channel, invert, here);
    for (int r = first; r < end; ++r) {
        heightRow(picture, neighbour(r + 1, height, edges), channel, invert, down);
        take(r, up, here, down);
        // The two swaps rotate the pointers without copying: with rows 4, 5, 6 in up, here, down,
        // they become 5, 6, 4, and the stale row 4 is overwritten by row 7 on the next pass.
        // Swapping in the other order would break this.
        std::swap(up, here);
        std::swap(here, down);
    }
    return true;
}

}  // namespace

double floatHeightSample(const float* pixel, int channels, HeightSource channel) {
    (void)channels;
    switch (channel) {
        case HeightSource::kRed:
            return pixel[0];
        case HeightSource::kGreen:
            return pixel[1];
        case HeightSource::kBlue:
            return pixel[2];
        case HeightSource::kAlpha:
            return pixel[3];
        case HeightSource::kLuma:
            return (0.2126 * pixel[0] + 0.7152 * pixel[1]) + 0.0722 * pixel[2];
        case HeightSource::kMax:
            return std::max({pixel[0], pixel[1], pixel[2]});
    }
    // Reached just when channel holds a value outside the cases above.
    return pixel[0];
}

bool checkFloatHeights(const Image& picture, HeightSource channel, Error& error) {
    // This test has to precede the loop, which would otherwise index a fourth sample that the
    // pixel lacks.
    if (channel == HeightSource::kAlpha && picture.channels() != 4) {
        error = Error::format(ErrorCode::kNoAlpha, "the picture stores no alpha to take the height from");
        return false;
    }
    const ReadSamples read = samplesRead(channel);
    const int channels = picture.channels();
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const auto* pixel = reinterpret_cast<const float*>(picture.row(r));
        for (std::int32_t c = 0; c < picture.width; ++c, pixel += channels) {
            for (int k = read.first; k < read.first + read.count; ++k) {
                // Samples the rule doesn't read may be anything: a NaN in alpha passes when the
                // height comes from red. The scan stops at the first bad sample in row order, and
                // the error names its position.
                if (std::isfinite(pixel[k])) continue;
                error =
                    Error::format(ErrorCode::kNotANumber,
                                  "the height sample at column " + std::to_string(c) + ", row " + std::to_string(r) +
                                      (std::isnan(pixel[k]) ? " is not a number" : " is infinite"));
                return false;
            }
        }
    }
    return true;
}

bool generateFloatNormalMap(const Image& picture, HeightSource channel, bool invert, const NormalOptions& options,
                            Image& normalMap, Error& error, unsigned threads) {
    // The rows are reinterpreted as floats further on, and clamping an index needs at least one
    // row and column. Failing here or in the height check leaves normalMap untouched.
    if (!picture.floatSamples() || picture.width < 1 || picture.height < 1) {
        error = {ErrorCode::kBadArgument, "no picture to make a normal map of"};
        return false;
    }
    if (!checkFloatHeights(picture, channel, error)) return false;
    if (!normalMap.allocate(picture.width, picture.height, normalMapBitsPerPixel(options))) {
        error = Error::outOfMemory(picture.width, picture.height);
        return false;
    }
    const RowEncoder encoder{picture, channel, invert, options, kernelWeights(options.kernel, 8)};
    const int width = picture.width, height = picture.height;
    // Widened before multiplying, as 50000 by 50000 pixels already overflows a 32-bit int.
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Any worker may set this, so it is atomic; it carries a failed row allocation out of the
    // lambda, which returns nothing.
    std::atomic<bool> outOfMemory{false};
    parallelFor(static_cast<std::uint64_t>(height), threadsFor(pixels, threads),
                [&](unsigned, std::uint64_t begin, std::uint64_t end) {
                    const bool made = forEachHeightWindow(
                        picture, channel, invert, options.edges, static_cast<int>(begin), static_cast<int>(end),
                        [&](int r, const double* up, const double* here, const double* down) {
                            encoder.encode(up, here, down, r, normalMap.row(r));
                        });
                    if (!made) outOfMemory = true;
                });
    // Other ranges may have been written already, so the partly filled map is dropped.
    if (outOfMemory) {
        normalMap.clear();
        error = Error::outOfMemory(picture.width, picture.height);
        return false;
    }
    return true;
}

// Requires first and end to lie within the picture's rows. Memory is obtained before the first
// visit, so a false result means that visit was never called.
bool visitFloatUnitNormalRows(const Image& picture, HeightSource channel, bool invert, const NormalOptions& options,
                              int first, int end, FloatUnitNormalRowVisitor visit, void* context) {
    const RowEncoder encoder{picture, channel, invert, options, kernelWeights(options.kernel, 8)};
    const int width = picture.width;
    std::vector<UnitNormal> normals;
    std::vector<unsigned> alphas;
    try {
        normals.resize(static_cast<std::size_t>(width));
        if (options.alphaHeight) alphas.resize(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return forEachHeightWindow(picture, channel, invert, options.edges, first, end,
                               [&](int r, const double* up, const double* here, const double* down) {
                                   const auto* pixels = reinterpret_cast<const float*>(picture.row(r));
                                   for (int c = 0; c < width; ++c) {
                                       normals[static_cast<std::size_t>(c)] = encoder.unitNormalAt(up, here, down, c);
                                       if (options.alphaHeight)
                                           alphas[static_cast<std::size_t>(c)] = encoder.alphaAt(pixels, c);
                                   }
                                   // Both buffers are reused for the next row, so the visitor must
                                   // copy whatever it wants to keep. The normals have yDown
                                   // applied but stay in x, y, z fields whatever options.order
                                   // says.
                                   visit(context, r, normals.data(), options.alphaHeight ? alphas.data() : nullptr);
                               });
}

}  // namespace bumpnorm
