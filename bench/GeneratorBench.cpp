// generateNormalMap alone, in megapixels per second.

#include <benchmark/benchmark.h>

#include <random>

#include "normalmap/NormalMap.h"

namespace {

using bumpnorm::GeneratorOptions;
using bumpnorm::Image;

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

BENCHMARK_MAIN();
