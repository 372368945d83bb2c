// The BC5 encoder alone: megapixels per second on one thread, per kernel,
// and its squared error against the exhaustive optimum (and libsquish's,
// when the bench links it) on sampled blocks of normal maps of smooth
// terrain and of their box-filtered smaller levels.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "normalmap/NormalMap.h"
#include "texture/Bc4Search.h"
#include "texture/Bc5Encoder.h"

#ifdef BUMPNORM_BENCH_SQUISH
#include <squish.h>
#endif

namespace {

using bumpnorm::Image;
using bumpnorm::TwoChannelLevel;

// Smooth terrain plus noise, as in the generator's benchmark.
Image terrain(int size) {
    Image image;
    image.allocate(size, size);
    std::mt19937 random(7);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const int smooth = (r * 3 + c * 5) % 512;
            const int h = (smooth < 256 ? smooth : 511 - smooth) + static_cast<int>(random() % 7) - 3;
            std::uint8_t* p = image.row(r) + 3 * c;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(std::min(255, std::max(0, h)));
        }
    return image;
}

constexpr double kPi = 3.14159265358979323846;

double wrappedDelta(double a, double b) {
    const double d = std::fabs(a - b);
    return std::fmin(d, 1 - d);
}

// The rolling terrain of examples/make_heightmap (domes, a ring, long
// waves) as 16-bit heights: without its noise, a smooth heightmap; with it
// (noise 3, in 8-bit steps, and random low bytes), the 16-bit heightmap of
// the PNG whole-run benchmark.
std::vector<std::uint16_t> terrain16(int size, bool noisy) {
    std::uint32_t state = 0x9E3779B9u;
    std::mt19937 lowBytes(3);
    struct Dome {
        double x, y, radius, lift;
    };
    const Dome domes[] = {{0.25, 0.30, 0.12, 70}, {0.70, 0.65, 0.16, 60}, {0.80, 0.20, 0.07, 50}};
    std::vector<std::uint16_t> heights(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double u = static_cast<double>(x) / size, v = static_cast<double>(y) / size;
            double h =
                96 + 24 * std::sin(2 * kPi * u) * std::cos(2 * kPi * 2 * v) + 12 * std::sin(2 * kPi * (3 * u + v));
            for (const Dome& d : domes) {
                const double dx = wrappedDelta(u, d.x) / d.radius, dy = wrappedDelta(v, d.y) / d.radius;
                if (dx * dx + dy * dy < 1) h += d.lift * std::sqrt(1 - dx * dx - dy * dy);
            }
            const double ring = std::hypot(wrappedDelta(u, 0.3), wrappedDelta(v, 0.75)) / 0.15;
            h += 40 * std::exp(-40 * (ring - 1) * (ring - 1));
            std::uint16_t& out = heights[static_cast<std::size_t>(y) * size + x];
            if (noisy) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                h += 3 * ((state % 2001) / 1000.0 - 1);
                out =
                    static_cast<std::uint16_t>(std::lround(std::fmin(255, std::fmax(0, h))) << 8 | (lowBytes() & 255));
            } else {
                out = static_cast<std::uint16_t>(std::lround(257 * std::fmin(255, std::fmax(0, h))));
            }
        }
    return heights;
}

struct XyPlane {
    std::vector<std::uint8_t> xy;
    int width = 0, height = 0;
    TwoChannelLevel level() const { return {xy.data(), width, height, 2 * std::ptrdiff_t{width}}; }
};

// The normal map's x (red) and y (green) bytes.
XyPlane xyOf(const Image& normalMap) {
    XyPlane plane;
    plane.width = normalMap.width;
    plane.height = normalMap.height;
    plane.xy.resize(2 * static_cast<std::size_t>(plane.width) * plane.height);
    for (std::size_t i = 0; i < static_cast<std::size_t>(plane.width) * plane.height; ++i) {
        plane.xy[2 * i] = normalMap.pixels[3 * i + 2];
        plane.xy[2 * i + 1] = normalMap.pixels[3 * i + 1];
    }
    return plane;
}

XyPlane normalXy(const Image& heightmap, double bumpiness) {
    Image normalMap;
    bumpnorm::generateNormalMap(heightmap, bumpiness, normalMap);
    return xyOf(normalMap);
}

XyPlane terrainNormalXy(int size, double bumpiness, bool noisy) {
    const std::vector<std::uint16_t> heights = terrain16(size, noisy);
    bumpnorm::NormalOptions options;
    options.bumpiness = bumpiness;
    Image normalMap;
    bumpnorm::generateNormalMap(
        {reinterpret_cast<const std::uint8_t*>(heights.data()), size, size, 2 * std::ptrdiff_t{size}, 2, 16}, options,
        normalMap);
    return xyOf(normalMap);
}

// The benchmarks' data: 0 the smooth terrain, 1 the noisy 8-bit one, 2 the
// 16-bit terrain of the PNG whole-run benchmark.
XyPlane dataOf(int size, std::int64_t kind) {
    return kind == 1 ? normalXy(terrain(size), 1.0) : terrainNormalXy(size, 1.0, kind == 2);
}

// Half the size, each byte the rounded mean of four: near enough to a
// smaller level for the encoder's figures.
XyPlane halve(const XyPlane& in) {
    XyPlane out;
    out.width = std::max(1, in.width / 2);
    out.height = std::max(1, in.height / 2);
    out.xy.resize(2 * static_cast<std::size_t>(out.width) * out.height);
    for (int r = 0; r < out.height; ++r)
        for (int c = 0; c < out.width; ++c)
            for (int k = 0; k < 2; ++k) {
                auto at = [&](int rr, int cc) { return in.xy[2 * (static_cast<std::size_t>(rr) * in.width + cc) + k]; };
                const int sum =
                    at(2 * r, 2 * c) + at(2 * r, 2 * c + 1) + at(2 * r + 1, 2 * c) + at(2 * r + 1, 2 * c + 1);
                out.xy[2 * (static_cast<std::size_t>(r) * out.width + c) + k] =
                    static_cast<std::uint8_t>((sum + 2) / 4);
            }
    return out;
}

void encodeWith(benchmark::State& state, bumpnorm::bc4::Kernel kernel) {
    if (!bumpnorm::bc4::kernelRuns(kernel)) {
        state.SkipWithError("kernel does not run here");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    const XyPlane plane = dataOf(size, state.range(1));
    std::vector<std::uint8_t> out(bumpnorm::bc5LevelBytes(size, size));
    for (auto _ : state) {
        bumpnorm::bc4::encodeLevelRows(plane.level(), 0, (size + 3) / 4, out.data(), kernel);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(static_cast<double>(size) * size * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void encodeAvx2(benchmark::State& state) {
    encodeWith(state, bumpnorm::bc4::Kernel::kAvx2);
}
void encodeSse2(benchmark::State& state) {
    encodeWith(state, bumpnorm::bc4::Kernel::kSse2);
}
void encodePortable(benchmark::State& state) {
    encodeWith(state, bumpnorm::bc4::Kernel::kPortable);
}

#ifdef BUMPNORM_BENCH_SQUISH
// libsquish's BC5 on the same data, from RGBA with x in red and y in green.
// Debian's libsquish runs on every processor through OpenMP: run the bench
// with OMP_NUM_THREADS=1 (as make bench does) for one thread's figure.
void encodeSquish(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const XyPlane plane = dataOf(size, state.range(1));
    std::vector<std::uint8_t> rgba(4 * static_cast<std::size_t>(size) * size, 255);
    for (std::size_t i = 0; i < static_cast<std::size_t>(size) * size; ++i) {
        rgba[4 * i] = plane.xy[2 * i];
        rgba[4 * i + 1] = plane.xy[2 * i + 1];
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(squish::GetStorageRequirements(size, size, squish::kBc5)));
    for (auto _ : state) {
        squish::CompressImage(rgba.data(), size, size, out.data(), squish::kBc5);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(static_cast<double>(size) * size * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(encodeSquish)->Args({2048, 0})->Args({1024, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The squared error of one BC4 block against its values, decoded the D3D way
// in real numbers.
double blockError(const std::uint8_t block[8], const std::uint8_t values[16]) {
    const double red0 = block[0], red1 = block[1];
    double palette[8] = {red0, red1};
    if (block[0] > block[1]) {
        for (int i = 1; i < 7; ++i) palette[i + 1] = ((7 - i) * red0 + i * red1) / 7;
    } else {
        for (int i = 1; i < 5; ++i) palette[i + 1] = ((5 - i) * red0 + i * red1) / 5;
        palette[6] = 0;
        palette[7] = 255;
    }
    std::uint64_t indices = 0;
    for (int b = 0; b < 6; ++b) indices |= static_cast<std::uint64_t>(block[2 + b]) << (8 * b);
    double sum = 0;
    for (int t = 0; t < 16; ++t) {
        const double d = palette[(indices >> (3 * t)) & 7] - values[t];
        sum += d * d;
    }
    return sum;
}

// Every stride-th block's squared errors, summed: ours, the exhaustive
// optimum's and libsquish's (0 without it).
struct Errors {
    double ours = 0, optimum = 0, squish = 0;
    int blocks = 0;
};

Errors sampledErrors(const XyPlane& plane, int stride) {
    const int across = (plane.width + 3) / 4, down = (plane.height + 3) / 4;
    std::vector<std::uint8_t> ours(bumpnorm::bc5LevelBytes(plane.width, plane.height));
    bumpnorm::encodeBc5BlockRows(plane.level(), 0, down, ours.data());
#ifdef BUMPNORM_BENCH_SQUISH
    std::vector<std::uint8_t> rgba(4 * static_cast<std::size_t>(plane.width) * plane.height, 255);
    for (std::size_t i = 0; i < static_cast<std::size_t>(plane.width) * plane.height; ++i) {
        rgba[4 * i] = plane.xy[2 * i];
        rgba[4 * i + 1] = plane.xy[2 * i + 1];
    }
    std::vector<std::uint8_t> squished(
        static_cast<std::size_t>(squish::GetStorageRequirements(plane.width, plane.height, squish::kBc5)));
    squish::CompressImage(rgba.data(), plane.width, plane.height, squished.data(), squish::kBc5);
#endif
    Errors errors;
    for (int b = 0; b < across * down; b += stride) {
        const int bc = b % across, br = b / across;
        std::uint8_t channel[2][16];
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int r = std::min(4 * br + y, plane.height - 1), c = std::min(4 * bc + x, plane.width - 1);
                for (int k = 0; k < 2; ++k)
                    channel[k][4 * y + x] = plane.xy[2 * (static_cast<std::size_t>(r) * plane.width + c) + k];
            }
        for (int k = 0; k < 2; ++k) {
            std::uint8_t best[8];
            bumpnorm::encodeBc4BlockExhaustive(channel[k], best);
            errors.optimum += blockError(best, channel[k]);
            errors.ours += blockError(ours.data() + 16 * static_cast<std::size_t>(b) + 8 * k, channel[k]);
#ifdef BUMPNORM_BENCH_SQUISH
            errors.squish += blockError(squished.data() + 16 * static_cast<std::size_t>(b) + 8 * k, channel[k]);
#endif
        }
        ++errors.blocks;
    }
    return errors;
}

// Quality on one picture's levels, from the base down to 64 x 64: the
// ratios to the optimum as counters, and a line per level on stderr.
void qualityOf(benchmark::State& state, XyPlane plane, const char* name) {
    Errors total;
    for (auto _ : state) {
        for (int level = 0; plane.width >= 64; ++level, plane = halve(plane)) {
            const int blocks = ((plane.width + 3) / 4) * ((plane.height + 3) / 4);
            const Errors e = sampledErrors(plane, std::max(1, blocks / 1024));
            std::fprintf(stderr, "%s level %d (%d x %d): %d blocks, ours %.4f x optimum, libsquish %.4f x\n", name,
                         level, plane.width, plane.height, e.blocks, e.ours / std::max(e.optimum, 1e-9),
                         e.squish / std::max(e.optimum, 1e-9));
            total.ours += e.ours;
            total.optimum += e.optimum;
            total.squish += e.squish;
        }
    }
    state.counters["ours/optimum"] = total.ours / std::max(total.optimum, 1e-9);
    state.counters["squish/optimum"] = total.squish / std::max(total.optimum, 1e-9);
}

void qualitySmooth(benchmark::State& state) {
    qualityOf(state, terrainNormalXy(static_cast<int>(state.range(0)), static_cast<double>(state.range(1)), false),
              "smooth");
}
void qualityBench16(benchmark::State& state) {
    qualityOf(state, terrainNormalXy(static_cast<int>(state.range(0)), static_cast<double>(state.range(1)), true),
              "bench16");
}
void qualityNoisy(benchmark::State& state) {
    qualityOf(state, normalXy(terrain(static_cast<int>(state.range(0))), static_cast<double>(state.range(1))), "noisy");
}

}  // namespace

// range(0) the side, range(1) the data (dataOf).
BENCHMARK(encodeAvx2)
    ->Args({2048, 0})
    ->Args({8192, 0})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(encodeSse2)->Args({2048, 0})->Args({1024, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodePortable)->Args({2048, 0})->Args({1024, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
// range(0) the side, range(1) the bumpiness.
BENCHMARK(qualitySmooth)->Args({2048, 1})->Args({2048, 8})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(qualityNoisy)->Args({1024, 1})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(qualityBench16)->Args({1024, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
