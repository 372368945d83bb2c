// generateNormalMap alone, in megapixels per second.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "normalmap/NormalMap.h"

namespace {

using bumpnorm::EdgeMode;
using bumpnorm::GeneratorOptions;
using bumpnorm::HeightView;
using bumpnorm::Image;
using bumpnorm::SlopeKernel;
using bumpnorm::NormalOptions;

// Smooth terrain plus noise, like the heightmaps of the whole-run benchmark.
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

// The same terrain at 16 bits, with noisy low bytes as real terrain has.
std::vector<std::uint16_t> terrain16(const Image& terrain8) {
    std::vector<std::uint16_t> heights(static_cast<std::size_t>(terrain8.width) * terrain8.height);
    std::mt19937 random(11);
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = static_cast<std::uint16_t>(
            std::min(65535u, terrain8.pixels[3 * i] * 257u + static_cast<unsigned>(random() % 256)));
    return heights;
}

void setRate(benchmark::State& state) {
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.range(0) * state.range(0)) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// generateNormalMap on a view of the red samples (8 bits) or of a dense
// 16-bit picture, with the given options. range(0) is the side, range(1)
// the threads.
void generateWith(benchmark::State& state, int bits, const NormalOptions& options) {
    const int size = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const Image heightmap = terrain(size);
    std::vector<std::uint16_t> heights16;
    HeightView view{heightmap.pixels.get(), size, size, static_cast<std::ptrdiff_t>(heightmap.rowBytes()), 3, 8};
    if (bits == 16) {
        heights16 = terrain16(heightmap);
        view = {reinterpret_cast<const std::uint8_t*>(heights16.data()), size, size, 2 * std::ptrdiff_t{size}, 2, 16};
    }
    for (auto _ : state) {
        Image normalMap;
        bumpnorm::generateNormalMap(view, options, normalMap, {GeneratorOptions::Method::kAuto, threads});
        benchmark::DoNotOptimize(normalMap.pixels.get());
    }
    setRate(state);
}

NormalOptions with(SlopeKernel kernel, EdgeMode edges = EdgeMode::kWrap, bool yDown = false, int depth = 8) {
    NormalOptions options;
    options.kernel = kernel;
    options.edges = edges;
    options.yDown = yDown;
    options.depth = depth;
    return options;
}

void defaults8(benchmark::State& state) {
    generateWith(state, 8, {});
}
void heights16(benchmark::State& state) {
    generateWith(state, 16, {});
}
void sobel(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kSobel));
}
void scharr(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kScharr));
}
void clamp(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kCentral, EdgeMode::kClamp));
}
void yDown(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kCentral, EdgeMode::kWrap, true));
}
void depth16(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kCentral, EdgeMode::kWrap, false, 16));
}
void scharrClampYDown(benchmark::State& state) {
    generateWith(state, 8, with(SlopeKernel::kScharr, EdgeMode::kClamp, true));
}
void heights16Scharr(benchmark::State& state) {
    generateWith(state, 16, with(SlopeKernel::kScharr));
}
void heights16Depth16(benchmark::State& state) {
    generateWith(state, 16, with(SlopeKernel::kCentral, EdgeMode::kWrap, false, 16));
}
void alphaHeight(benchmark::State& state) {
    NormalOptions options;
    options.alphaHeight = true;
    generateWith(state, 8, options);
}

void generate(benchmark::State& state, GeneratorOptions::Method method, unsigned threads) {
    const Image heightmap = terrain(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Image normalMap;
        bumpnorm::generateNormalMap(heightmap, 1.0, normalMap, {method, threads});
        benchmark::DoNotOptimize(normalMap.pixels.get());
    }
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.range(0) * state.range(0)) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void tableOneThread(benchmark::State& state) {
    generate(state, GeneratorOptions::Method::kTable, 1);
}
void portableTableOneThread(benchmark::State& state) {
    generate(state, GeneratorOptions::Method::kPortableTable, 1);
}
void directOneThread(benchmark::State& state) {
    generate(state, GeneratorOptions::Method::kDirect, 1);
}
void automatic(benchmark::State& state) {
    generate(state, GeneratorOptions::Method::kAuto, 0);
}

// The fixed cost that the automatic method weighs against the picture size.
void tableBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bumpnorm::buildNormalTable(1.0, 1).get());
}

}  // namespace

BENCHMARK(tableBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tableOneThread)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(portableTableOneThread)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(directOneThread)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(automatic)->Arg(16)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// The options at 8192 x 8192, on one thread and on four.
#define BUMPNORM_OPTION_BENCH(name) \
    BENCHMARK(name)->Args({8192, 1})->Args({8192, 4})->Unit(benchmark::kMillisecond)->UseRealTime()
BUMPNORM_OPTION_BENCH(defaults8);
BUMPNORM_OPTION_BENCH(heights16);
BUMPNORM_OPTION_BENCH(sobel);
BUMPNORM_OPTION_BENCH(scharr);
BUMPNORM_OPTION_BENCH(clamp);
BUMPNORM_OPTION_BENCH(yDown);
BUMPNORM_OPTION_BENCH(depth16);
BUMPNORM_OPTION_BENCH(scharrClampYDown);
BUMPNORM_OPTION_BENCH(heights16Scharr);
BUMPNORM_OPTION_BENCH(heights16Depth16);
BUMPNORM_OPTION_BENCH(alphaHeight);

BENCHMARK_MAIN();
