// Heights from a decoded picture, in megapixels per second: the planes that
// luma, max, invert and alpha need, against the view that red needs.

#include <benchmark/benchmark.h>

#include <random>

#include "normalmap/Heights.h"

namespace {

using bumpnorm::HeightSource;
using bumpnorm::Image;

Image noise(int size, std::int32_t bitsPerPixel) {
    Image image;
    image.allocate(size, size, bitsPerPixel);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < image.byteCount(); ++i) image.pixels[i] = static_cast<std::uint8_t>(random());
    return image;
}

void heights(benchmark::State& state, HeightSource channel, bool invert, std::int32_t bitsPerPixel) {
    const Image picture = noise(static_cast<int>(state.range(0)), bitsPerPixel);
    const auto threads = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        bumpnorm::HeightPlane plane;
        bumpnorm::Error error;
        bumpnorm::selectHeights(picture, channel, invert, plane, error, threads);
        benchmark::DoNotOptimize(plane.view().data);
    }
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.range(0) * state.range(0)) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void registerAll() {
    struct Case {
        const char* name;
        HeightSource channel;
        bool invert;
    };
    for (const Case& c : {Case{"red", HeightSource::kRed, false}, Case{"green-invert", HeightSource::kGreen, true},
                          Case{"luma", HeightSource::kLuma, false}, Case{"max", HeightSource::kMax, false},
                          Case{"alpha", HeightSource::kAlpha, false}}) {
        for (const std::int32_t bits : {32, 64}) {
            const std::string name = std::string("heights/") + c.name + "/" + std::to_string(bits) + "bpp";
            benchmark::RegisterBenchmark(name.c_str(), heights, c.channel, c.invert, bits)
                ->Args({8192, 1})
                ->Args({8192, 4})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (const Case& c : {Case{"luma", HeightSource::kLuma, false}, Case{"max-invert", HeightSource::kMax, true}}) {
        const std::string name = std::string("heights/") + c.name + "/24bpp";
        benchmark::RegisterBenchmark(name.c_str(), heights, c.channel, c.invert, 24)
            ->Args({8192, 1})
            ->Args({8192, 4})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
