#pragma once

// Pictures for the normal-map check: height surfaces, normal maps made from
// them by the tool's own generator and by other kernels and sign choices,
// the same maps mirrored, turned and scaled, and pictures that are neither.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bumpnorm/bumpnorm.h"
#include "common/Image.h"
#include "normalmap/NormalMap.h"
#include "normalmap/NormalOptions.h"

namespace bumpnorm::testing {

constexpr double kPi = 3.14159265358979323846;

// Heights in doubles, 0 to 1, row by row from the top.
struct Surface {
    // h must hold width * height values, since at() turns x and y straight into an index with no
    // bounds check. Callers that step over an edge go through wrapped().
    int width = 0, height = 0;
    std::vector<double> h;
    double at(int x, int y) const { return h[static_cast<std::size_t>(y) * width + x]; }
    double& at(int x, int y) { return h[static_cast<std::size_t>(y) * width + x]; }
};

// Shapes of height surface; the separable ones cannot tell the convention.
enum class Shape {
    kBumps,      // round bumps, placed at random, repeated across the edges
    kWaves,      // sines at random angles of whole periods
    kRough,      // many octaves of waves, down to a few texels
    kRings,      // a ripple round the centre
    kBricks,     // rounded bricks in staggered rows
    kRamp,       // bumps on a slope: does not tile
    kPlaid,      // f(x) + g(y): separable
    kRidges,     // f(x): separable
    kPlane,      // a tilted plane: separable
    kFlat,       // separable
};

// With heights f(x) + g(y), turning over the sign of the slope down the picture gives the slopes
// of f(x) - g(y), which is just as valid a surface. Both readings of green therefore fit, and no
// check of consistency can choose between them.
inline bool separable(Shape shape) {
    return shape == Shape::kPlaid || shape == Shape::kRidges || shape == Shape::kPlane || shape == Shape::kFlat;
}

inline const char* shapeName(Shape shape) {
    switch (shape) {
        case Shape::kBumps: return "bumps";
        case Shape::kWaves: return "waves";
        case Shape::kRough: return "rough";
        case Shape::kRings: return "rings";
        case Shape::kBricks: return "bricks";
        case Shape::kRamp: return "ramp";
        case Shape::kPlaid: return "plaid";
        case Shape::kRidges: return "ridges";
        case Shape::kPlane: return "plane";
        case Shape::kFlat: return "flat";
    }
    return "?";
}

// The sum of waves of whole periods across a side, so that it tiles.
inline void addWaves(Surface& s, std::mt19937& random, int count, double minPeriods, double maxPeriods,
                     double amplitude, bool axisOnly) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < count; ++i) {
        const double periods = minPeriods + (maxPeriods - minPeriods) * unit(random);
        const double angle = 2 * kPi * unit(random);
        // Rounding to whole wave numbers is what makes each sine meet itself at the opposite edge;
        // a fractional count would leave a step there.
        int kx = static_cast<int>(std::lround(periods * std::cos(angle)));
        int ky = static_cast<int>(std::lround(periods * std::sin(angle)));
        // Without a vertical part the wave depends on x alone, which the separable shapes rely on.
        if (axisOnly) ky = 0;
        // Both numbers can round to zero, for example 2 periods at an angle whose cosine is 0.2
        // with axisOnly set: 0.4 becomes 0. The wave would then be constant and the amplitude
        // below would divide by zero.
        if (kx == 0 && ky == 0) kx = 1;
        const double phase = 2 * kPi * unit(random);
        // Dividing by the wave number keeps the slopes of slow and fast waves comparable; with
        // equal amplitudes the fastest waves would dominate the normals.
        const double a = amplitude / std::sqrt(double(kx * kx + ky * ky));
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                s.at(x, y) += a * std::sin(2 * kPi * (double(kx) * x / s.width + double(ky) * y / s.height) + phase);
    }
}

// Stretches the heights to fill 0 to 1. A constant surface has no span to divide by and becomes
// 0.5 throughout. The surface must not be empty, and lo and span are copied out first because the
// loop overwrites the values that the iterators point to.
inline void normalise(Surface& s) {
    const auto [low, high] = std::minmax_element(s.h.begin(), s.h.end());
    const double lo = *low, span = *high - *low;
    for (double& v : s.h) v = span > 0 ? (v - lo) / span : 0.5;
}

// All randomness comes from one generator seeded here, so equal arguments give equal surfaces with
// the same standard library. Adding or reordering a draw changes every value drawn after it, and
// so the pictures that tests see for a given seed.
inline Surface makeSurface(Shape shape, int width, int height, unsigned seed) {
    Surface s{width, height, std::vector<double>(static_cast<std::size_t>(width) * height, 0.0)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    switch (shape) {
        case Shape::kBumps:
        case Shape::kRamp:
            for (int i = 0; i < 24; ++i) {
                const double cx = unit(random) * width, cy = unit(random) * height;
                // The radius runs from 4 to 16 texels whatever the picture's size, and about half
                // of the bumps are dents.
                const double radius = 4 + 12 * unit(random), sign = unit(random) < 0.5 ? -1 : 1;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        double dx = std::fabs(x - cx), dy = std::fabs(y - cy);
                        // Takes the shorter way round the edge, so that a bump continues on the
                        // opposite side. With width 64, a centre at 60 and x = 2, the distance is
                        // 6 rather than 58.
                        dx = std::min(dx, width - dx);
                        dy = std::min(dy, height - dy);
                        s.at(x, y) += sign * std::exp(-(dx * dx + dy * dy) / (2 * radius * radius));
                    }
            }
            // The bumps alone tile; the slope added here makes opposite edges differ, so
            // differences taken across the seam see a jump.
            if (shape == Shape::kRamp)
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) s.at(x, y) += 3.0 * x / width + 1.5 * y / height;
            break;
        case Shape::kWaves:
            addWaves(s, random, 6, 2, 8, 1.0, false);
            break;
        case Shape::kRough:
            // Each pass covers one octave with four waves. For width 64 the limit is 21.3, so
            // passes start at 2, 4, 8 and 16 periods and the last reaches waves about 2 texels
            // long. A width below 6 adds no waves and ends up flat.
            for (double periods = 2; periods <= width / 3.0; periods *= 2) addWaves(s, random, 4, periods, 2 * periods, 1.0, false);
            break;
        case Shape::kRings:
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const double r = std::hypot(x - width / 2.0, y - height / 2.0);
                    s.at(x, y) = std::cos(r / 3.0) * std::exp(-r / (width / 3.0));
                }
            break;
        case Shape::kBricks: {
            const int bw = 16, bh = 8;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const int row = y / bh;
                    // Odd rows move by half a brick, 8 texels. The pattern therefore tiles only
                    // when the width is a multiple of 16 and the height a multiple of 16, two
                    // rows.
                    const int shifted = (x + (row % 2) * bw / 2) % bw;
                    // ex and ey count texels to the nearest side of the brick, and the smaller one
                    // sets the height. The joint is at 0 and the face levels off towards tanh(1),
                    // as ey never exceeds 3.
                    const double ex = std::min(shifted, bw - 1 - shifted), ey = std::min(y % bh, bh - 1 - y % bh);
                    s.at(x, y) = std::tanh(std::min(ex, ey) / 3.0);
                }
            break;
        }
        case Shape::kPlaid:
            addWaves(s, random, 3, 2, 8, 1.0, true);
            {
                // t has its sides exchanged, so its waves along x have whole periods over this
                // surface's height. Reading row x, column y of t lays them down the picture, which
                // adds a g(y) to the f(x) already in s.
                Surface t{height, width, std::vector<double>(s.h.size(), 0.0)};
                addWaves(t, random, 3, 2, 8, 1.0, true);
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) s.at(x, y) += t.h[static_cast<std::size_t>(x) * height + y % height];
            }
            break;
        case Shape::kRidges:
            addWaves(s, random, 4, 2, 8, 1.0, true);
            break;
        case Shape::kPlane:
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) s.at(x, y) = 0.3 * x / width + 0.6 * y / height;
            break;
        case Shape::kFlat:
            break;
    }
    // The shapes above sum to arbitrary ranges, and heightPicture needs 0 to 1. The brick relief
    // is reduced only after this step, because normalising would stretch it back to full height.
    normalise(s);
    // Bevelled bricks of moderate relief, as brick textures have.
    if (shape == Shape::kBricks)
        for (double& v : s.h) v *= 0.3;
    return s;
}

// A picture of samples red, green, blue (grey when channels is 1), 8 or 16
// bits, row by row from the top, and its view.
struct RgbPicture {
    // Only the vector that matches bits holds the samples: wide for 16, narrow otherwise. Fill the
    // picture through allocate() so that the sizes, bits and storage agree.
    int width = 0, height = 0, channels = 3, bits = 8;
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow;

    unsigned top() const { return bits == 16 ? 65535u : 255u; }
    void allocate(int w, int h, int c, int b) {
        width = w, height = h, channels = c, bits = b;
        const std::size_t n = static_cast<std::size_t>(w) * h * c;
        if (b == 16) wide.assign(n, 0); else narrow.assign(n, 0);
    }
    unsigned get(int x, int y, int c) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * channels + c;
        return bits == 16 ? wide[i] : narrow[i];
    }
    // v must not exceed top(), as the cast keeps only the low bits.
    void set(int x, int y, int c, unsigned v) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * channels + c;
        if (bits == 16) wide[i] = static_cast<std::uint16_t>(v); else narrow[i] = static_cast<std::uint8_t>(v);
    }
    // The view borrows this picture's storage, so it is valid only while the picture lives and is
    // not allocated again. rowStride is in bytes: 10 texels of 3 channels at 16 bits make 60. Wide
    // samples are in the machine's own byte order.
    PictureView view() const {
        PictureView v;
        v.data = bits == 16 ? reinterpret_cast<const std::uint8_t*>(wide.data()) : narrow.data();
        v.width = width;
        v.height = height;
        v.channels = channels;
        v.bitsPerSample = bits;
        v.rowStride = static_cast<std::ptrdiff_t>(width) * channels * (bits / 8);
        return v;
    }
};

// The heights as a grey picture, rounded to whole samples.
inline RgbPicture heightPicture(const Surface& s, int bits) {
    RgbPicture p;
    p.allocate(s.width, s.height, 1, bits);
    // Halves round away from zero, so a flat surface of 0.5 becomes 128 in 8 bits (127.5) and
    // 32768 in 16.
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) p.set(x, y, 0, static_cast<unsigned>(std::lround(s.at(x, y) * p.top())));
    return p;
}

// The tool's generator on those heights; the result's samples become red,
// green, blue = x, y, z.
inline RgbPicture toolNormalMap(const RgbPicture& heights, const NormalOptions& options) {
    // heights must be a grey picture: the stride from one sample to the next is a single sample,
    // with no allowance for further channels. The view points into heights, which has to outlive
    // the generator call.
    HeightView view;
    view.data = heights.bits == 16 ? reinterpret_cast<const std::uint8_t*>(heights.wide.data()) : heights.narrow.data();
    view.width = heights.width;
    view.height = heights.height;
    view.sampleStride = heights.bits / 8;
    view.rowStride = static_cast<std::ptrdiff_t>(heights.width) * view.sampleStride;
    view.bitsPerSample = heights.bits;
    Image map;
    generateNormalMap(view, options, map);
    RgbPicture out;
    out.allocate(map.width, map.height, 3, options.depth);
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x)
            for (int c = 0; c < 3; ++c) {
                unsigned v;
                if (options.depth == 16) {
                    std::uint16_t s;
                    // The row is addressed in bytes, so memcpy reads the 16-bit sample without
                    // depending on alignment. The index 2 - c reverses the stored order of the
                    // three samples, so x, last in the map, goes to red.
                    std::memcpy(&s, map.row(y) + (static_cast<std::size_t>(x) * 3 + (2 - c)) * 2, 2);
                    v = s;
                } else {
                    v = map.row(y)[static_cast<std::size_t>(x) * 3 + (2 - c)];
                }
                out.set(x, y, c, v);
            }
    return out;
}

// How another maker takes slopes: dhx, dhy are the height's change to the
// right and down the picture, from the heights in doubles.
enum class Maker {
    kForward,       // h(x+1) - h(x), h(y+1) - h(y)
    kBackward,      // h(x) - h(x-1), h(y) - h(y-1)
    kForwardBack,   // forward across, backward down
    kForwardCentral,  // forward across, central down
    kPrewitt,
    kSobel5,        // 5 x 5 derivative filter
    kBlurred,       // central differences of heights blurred first
    kAnalytic,      // the exact gradient of the continuous surface: central of a fine grid
    kDownsampled,   // a map of twice the size, 2 x 2 normals averaged
};

inline const char* makerName(Maker maker) {
    switch (maker) {
        case Maker::kForward: return "forward";
        case Maker::kBackward: return "backward";
        case Maker::kForwardBack: return "forward-back";
        case Maker::kForwardCentral: return "forward-central";
        case Maker::kPrewitt: return "prewitt";
        case Maker::kSobel5: return "sobel5";
        case Maker::kBlurred: return "blurred";
        case Maker::kAnalytic: return "fine";
        case Maker::kDownsampled: return "downsampled";
    }
    return "?";
}

struct Slopes {
    int width = 0, height = 0;
    // Both are indexed y * width + x, as Surface is.
    std::vector<double> right, down;  // dh/dx and dh/dy (y down the picture)
};

inline double wrapped(const Surface& s, int x, int y) {
    // The remainder of a negative number is negative in C++, hence the added width and second
    // remainder. For width 64, x = -1 gives -1, then 63, and x = 64 gives 0.
    return s.at((x % s.width + s.width) % s.width, (y % s.height + s.height) % s.height);
}

inline Slopes slopesOf(const Surface& s, Maker maker) {
    Slopes g{s.width, s.height, std::vector<double>(s.h.size()), std::vector<double>(s.h.size())};
    // Every kernel reads its neighbours through this wrap, so border texels take slopes from the
    // opposite edge and a tiling surface has no seam in its map.
    auto h = [&](int x, int y) { return wrapped(s, x, y); };
    Surface blurred = s;
    if (maker == Maker::kBlurred) {
        // The weights sum to 1, so the blur keeps the mean height. It runs across into t and then
        // down from t into blurred; writing in place would feed values already blurred into the
        // next texel.
        const double k[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
        Surface t = s;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                double sum = 0;
                for (int i = -2; i <= 2; ++i) sum += k[i + 2] * h(x + i, y);
                t.at(x, y) = sum;
            }
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                double sum = 0;
                for (int i = -2; i <= 2; ++i) sum += k[i + 2] * wrapped(t, x, y + i);
                blurred.at(x, y) = sum;
            }
    }
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            double gx = 0, gy = 0;
            switch (maker) {
                case Maker::kForward:
                    gx = h(x + 1, y) - h(x, y), gy = h(x, y + 1) - h(x, y);
                    break;
                case Maker::kBackward:
                    gx = h(x, y) - h(x - 1, y), gy = h(x, y) - h(x, y - 1);
                    break;
                case Maker::kForwardBack:
                    gx = h(x + 1, y) - h(x, y), gy = h(x, y) - h(x, y - 1);
                    break;
                case Maker::kForwardCentral:
                    gx = h(x + 1, y) - h(x, y), gy = (h(x, y + 1) - h(x, y - 1)) / 2;
                    break;
                case Maker::kPrewitt:
                    for (int i = -1; i <= 1; ++i) {
                        // Three rows, each a difference over two texels, explain the 6: on a plane
                        // rising 0.1 per texel the sum is 3 * 0.2 / 6 = 0.1.
                        gx += (h(x + 1, y + i) - h(x - 1, y + i)) / 6;
                        gy += (h(x + i, y + 1) - h(x + i, y - 1)) / 6;
                    }
                    break;
                case Maker::kSobel5: {
                    // d takes the difference along one axis while m smooths along the other; gy
                    // uses the same weights with the roles of i and j exchanged.
                    const double d[5] = {-1, -2, 0, 2, 1}, m[5] = {1, 4, 6, 4, 1};
                    for (int i = -2; i <= 2; ++i)
                        for (int j = -2; j <= 2; ++j) {
                            gx += d[j + 2] * m[i + 2] * h(x + j, y + i) / 96;
                            gy += d[i + 2] * m[j + 2] * h(x + j, y + i) / 96;
                        }
                    break;
                }
                case Maker::kBlurred:
                    gx = (wrapped(blurred, x + 1, y) - wrapped(blurred, x - 1, y)) / 2;
                    gy = (wrapped(blurred, x, y + 1) - wrapped(blurred, x, y - 1)) / 2;
                    break;
                // Both use plain central differences here. What sets them apart is the double-size
                // surface, and for kDownsampled the averaging, that otherMakerMap adds, so calling
                // slopesOf directly gives the same result for either.
                case Maker::kAnalytic:
                case Maker::kDownsampled:
                    gx = (h(x + 1, y) - h(x - 1, y)) / 2, gy = (h(x, y + 1) - h(x, y - 1)) / 2;
                    break;
            }
            g.right[static_cast<std::size_t>(y) * s.width + x] = gx;
            g.down[static_cast<std::size_t>(y) * s.width + x] = gy;
        }
    return g;
}

// Encodes slopes (heights of 0..1 scaled by `relief` sample steps) as a map,
// rounding to the nearest sample. yDown: green holds +dh/dy (the picture's y
// down) rather than -; negateX: red holds +dh/dx.
inline RgbPicture encodeSlopes(const Slopes& g, double relief, bool yDown, bool negateX, int bits) {
    RgbPicture p;
    p.allocate(g.width, g.height, 3, bits);
    const double top = p.top();
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * g.width + x;
            // The normal leans away from rising ground, so red is -dh/dx unless negateX. For
            // height rising 1 per texel down the picture at relief 1, green is -0.707, or 37 of
            // 255, with yDown, and 218 without. With nz = 1 the length is never zero and blue
            // always lies above the middle.
            double nx = -relief * g.right[i], ny = yDown ? -relief * g.down[i] : relief * g.down[i], nz = 1;
            if (negateX) nx = -nx;
            const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
            const double n[3] = {nx / len, ny / len, nz / len};
            for (int c = 0; c < 3; ++c) p.set(x, y, c, static_cast<unsigned>(std::lround((n[c] + 1) / 2 * top)));
        }
    return p;
}

// A map of another maker. relief: the surface's full height in texels.
inline RgbPicture otherMakerMap(Shape shape, int size, Maker maker, double relief, bool yDown, bool negateX, int bits,
                                unsigned seed) {
    // Shapes measured in texels, such as the bumps' radii and the bricks, are built on the fine
    // grid, so they come out half as large in these maps as in the others.
    if (maker == Maker::kAnalytic || maker == Maker::kDownsampled) {
        // A surface of twice the resolution: the fine map's slopes per coarse texel.
        const Surface fine = makeSurface(shape, 2 * size, 2 * size, seed);
        const Slopes g = slopesOf(fine, Maker::kAnalytic);
        if (maker == Maker::kAnalytic) {
            Slopes coarse{size, size, std::vector<double>(static_cast<std::size_t>(size) * size),
                          std::vector<double>(static_cast<std::size_t>(size) * size)};
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    // Picks every second fine texel: for size 64, texel (3, 1) reads fine texel
                    // (6, 2), index 2 * 128 + 6 = 262.
                    const std::size_t i = static_cast<std::size_t>(2 * y) * 2 * size + 2 * x;
                    // A coarse texel spans two fine ones, so the change per texel doubles. Without
                    // the factor these maps would have half the intended relief.
                    coarse.right[static_cast<std::size_t>(y) * size + x] = 2 * g.right[i];
                    coarse.down[static_cast<std::size_t>(y) * size + x] = 2 * g.down[i];
                }
            return encodeSlopes(coarse, relief, yDown, negateX, bits);
        }
        // Doubling the relief does the same job as the factor 2 above, since the height now spans
        // twice as many texels. The 16-bit samples keep this first rounding from showing in the
        // averaged result.
        const RgbPicture big = encodeSlopes(g, 2 * relief, yDown, negateX, 16);
        RgbPicture p;
        p.allocate(size, size, 3, bits);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Adds up the four decoded normals; dividing by the length of the sum makes a
                // separate division by 4 needless. Each z is positive, so the length cannot be
                // zero.
                double n[3] = {0, 0, 0};
                for (int c = 0; c < 3; ++c)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) n[c] += 2.0 * big.get(2 * x + dx, 2 * y + dy, c) / 65535 - 1;
                const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (int c = 0; c < 3; ++c)
                    p.set(x, y, c, static_cast<unsigned>(std::lround((n[c] / len + 1) / 2 * p.top())));
            }
        return p;
    }
    const Surface s = makeSurface(shape, size, size, seed);
    return encodeSlopes(slopesOf(s, maker), relief, yDown, negateX, bits);
}

enum class Turn { kNone, kMirrorX, kMirrorY, kHalf, kQuarter, kTranspose };

inline const char* turnName(Turn turn) {
    switch (turn) {
        case Turn::kNone: return "as made";
        case Turn::kMirrorX: return "mirrored across";
        case Turn::kMirrorY: return "mirrored down";
        case Turn::kHalf: return "half turn";
        case Turn::kQuarter: return "quarter turn";
        case Turn::kTranspose: return "transposed";
    }
    return "?";
}

// The picture moved as a picture: samples unchanged.
inline RgbPicture turned(const RgbPicture& p, Turn turn) {
    // These two turns exchange the axes, so the result of a picture that is not square has its
    // sides exchanged as well.
    const bool swap = turn == Turn::kQuarter || turn == Turn::kTranspose;
    RgbPicture out;
    out.allocate(swap ? p.height : p.width, swap ? p.width : p.height, p.channels, p.bits);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            // sx and sy are where the output texel comes from, not where it goes.
            int sx = x, sy = y;
            switch (turn) {
                case Turn::kNone: break;
                case Turn::kMirrorX: sx = p.width - 1 - x; break;
                case Turn::kMirrorY: sy = p.height - 1 - y; break;
                case Turn::kHalf: sx = p.width - 1 - x, sy = p.height - 1 - y; break;
                // This is a clockwise turn: output (0, 0) reads (0, height - 1), so the bottom
                // left corner moves to the top left.
                case Turn::kQuarter: sx = y, sy = p.height - 1 - x; break;
                case Turn::kTranspose: sx = y, sy = x; break;
            }
            for (int c = 0; c < p.channels; ++c) out.set(x, y, c, p.get(sx, sy, c));
        }
    return out;
}

// The convention the turned map reads as: mirrors swap it, a half turn keeps it.
inline YConvention conventionAfter(YConvention y, Turn turn) {
    // A mirror reverses a slope but not its sample, so one of red and green has the wrong sign;
    // the map then fits the other convention with the heights inverted. kQuarter and kTranspose
    // also return y, although red then holds the slope down the picture, so the returned value
    // does not describe such a map.
    if (turn != Turn::kMirrorX && turn != Turn::kMirrorY) return y;
    return y == YConvention::kUp ? YConvention::kDown : YConvention::kUp;
}

// Every vector scaled by factor, about the sample for 0.
inline RgbPicture scaled(const RgbPicture& p, double factor) {
    RgbPicture out = p;
    const double top = p.top();
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Decodes to -1 to 1, scales and encodes again: at factor 0.5 a sample of 255
                // becomes 191. The factor must keep every component within -1 to 1, since the
                // result goes to set() without a clamp. The picture needs three channels.
                const double n = 2.0 * p.get(x, y, c) / top - 1;
                out.set(x, y, c, static_cast<unsigned>(std::lround((n * factor + 1) / 2 * top)));
            }
    return out;
}

// Pictures that are neither: noise like a photo's, and colour gradients.
inline RgbPicture photoNoise(int size, unsigned seed) {
    // Three different shapes and seeds leave the channels unrelated, so the samples do not form
    // unit vectors as a normal map's do.
    const Surface r = makeSurface(Shape::kRough, size, size, seed), g = makeSurface(Shape::kBumps, size, size, seed + 1),
                  b = makeSurface(Shape::kWaves, size, size, seed + 2);
    std::mt19937 random(seed);
    RgbPicture p;
    p.allocate(size, size, 3, 8);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double v[3] = {r.at(x, y), g.at(x, y), b.at(x, y)};
            for (int c = 0; c < 3; ++c)
                p.set(x, y, c, static_cast<unsigned>(std::clamp(v[c] * 220 + random() % 36, 0.0, 255.0)));
        }
    return p;
}

// size must be at least 2, because the coordinates divide by size - 1. Variant 0 runs smoothly
// through the middle, where all three samples are near 127 and decode to almost no vector at all;
// any other variant keeps blue at 200 while red waves and green grows towards the bottom right
// corner.
inline RgbPicture colourGradient(int size, int variant) {
    RgbPicture p;
    p.allocate(size, size, 3, 8);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double u = double(x) / (size - 1), v = double(y) / (size - 1);
            if (variant == 0) {
                p.set(x, y, 0, unsigned(255 * u)), p.set(x, y, 1, unsigned(255 * v)), p.set(x, y, 2, unsigned(255 * (1 - u)));
            } else {
                p.set(x, y, 0, unsigned(255 * (0.5 + 0.5 * std::sin(6 * u + 2 * v)))),
                    p.set(x, y, 1, unsigned(255 * u * v)), p.set(x, y, 2, 200);
            }
        }
    return p;
}

// --- Maps resampled as image tools do, without renormalising -----------------

// The decoded vector component c of texel (x, y), edges clamped.
inline double componentAt(const RgbPicture& p, int x, int y, int c) {
    x = std::clamp(x, 0, p.width - 1);
    y = std::clamp(y, 0, p.height - 1);
    return 2.0 * p.get(x, y, c) / p.top() - 1.0;
}

inline void setComponent(RgbPicture& p, int x, int y, int c, double v) {
    p.set(x, y, c, static_cast<unsigned>(std::lround(std::clamp((v + 1.0) / 2.0, 0.0, 1.0) * p.top())));
}

// The mean of each factor x factor block.
inline RgbPicture boxDownsampled(const RgbPicture& p, int factor) {
    RgbPicture out;
    out.allocate(p.width / factor, p.height / factor, 3, p.bits);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int dy = 0; dy < factor; ++dy)
                    for (int dx = 0; dx < factor; ++dx) sum += componentAt(p, factor * x + dx, factor * y + dy, c);
                setComponent(out, x, y, c, sum / (factor * factor));
            }
    return out;
}

// Resampled to width x height, texel centres mapped onto texel centres:
// bilinear, or bicubic (Catmull-Rom).
enum class Resampler { kBilinear, kBicubic };

inline double resamplerWeight(Resampler kind, double t) {
    t = std::fabs(t);
    if (kind == Resampler::kBilinear) return t < 1.0 ? 1.0 - t : 0.0;
    if (t < 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
    if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
    return 0.0;
}

inline RgbPicture resampled(const RgbPicture& p, int width, int height, Resampler kind) {
    RgbPicture out;
    out.allocate(width, height, 3, p.bits);
    const int reach = kind == Resampler::kBilinear ? 1 : 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double sx = (x + 0.5) * p.width / width - 0.5, sy = (y + 0.5) * p.height / height - 0.5;
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0, weights = 0.0;
                for (int j = y0 - reach + 1; j <= y0 + reach; ++j)
                    for (int i = x0 - reach + 1; i <= x0 + reach; ++i) {
                        const double w = resamplerWeight(kind, sx - i) * resamplerWeight(kind, sy - j);
                        sum += w * componentAt(p, i, j, c);
                        weights += w;
                    }
                setComponent(out, x, y, c, sum / weights);
            }
        }
    return out;
}

// Every vector's z scaled by factor, x and y kept.
inline RgbPicture zScaled(const RgbPicture& p, double factor) {
    RgbPicture out = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) setComponent(out, x, y, 2, factor * componentAt(p, x, y, 2));
    return out;
}

// x and y alone, every blue sample set to value (a BC5 decode leaves 0).
inline RgbPicture withBlue(const RgbPicture& p, unsigned value) {
    RgbPicture out = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) out.set(x, y, 2, value);
    return out;
}

// The part of s of width x height from (left, top).
inline Surface cropped(const Surface& s, int left, int top, int width, int height) {
    Surface out{width, height, std::vector<double>(static_cast<std::size_t>(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.at(x, y) = s.at(left + x, top + y);
    return out;
}

// A smooth fractal terrain: waves of every scale down to a few texels, each
// octave's slopes half the one above's; heights from 0 to `relief`.
inline Surface smoothTerrain(int size, unsigned seed, double relief) {
    Surface s{size, size, std::vector<double>(static_cast<std::size_t>(size) * size, 0.0)};
    std::mt19937 random(seed);
    double amplitude = 1.0;
    for (double periods = 1; periods <= size / 8.0; periods *= 2, amplitude *= 0.5)
        addWaves(s, random, 3, periods, 2 * periods, amplitude, false);
    normalise(s);
    for (double& v : s.h) v *= relief;
    return s;
}

}  // namespace bumpnorm::testing
