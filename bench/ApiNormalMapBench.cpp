// makeNormalMap through the public API on a generated grey picture, the
// result's allocation included: the figure the Python module's normal_map is
// measured against (bench/python_bench.py makes the same heights).
//
//   api_normal_map_bench SIZE THREADS REPEATS
//
// Prints the best time of REPEATS calls in seconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bumpnorm/bumpnorm.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: api_normal_map_bench SIZE THREADS REPEATS\n");
        return 2;
    }
    const int size = std::atoi(argv[1]);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    const int repeats = std::max(1, std::atoi(argv[3]));
    // The heights of python_bench.py's heights(): ((r * 7 + c * 13) ^ (r * c)) & 255.
    std::vector<std::uint8_t> heights(static_cast<std::size_t>(size) * size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            heights[static_cast<std::size_t>(r) * size + c] =
                static_cast<std::uint8_t>(((r * 7 + c * 13) ^ (r * c)) & 255);
    bumpnorm::PictureView view;
    view.data = heights.data();
    view.width = view.height = size;
    view.rowStride = size;
    bumpnorm::Options options;
    options.order = bumpnorm::SampleOrder::kXyz;
    options.threads = threads;
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        bumpnorm::Picture normalMap;
        const auto start = std::chrono::steady_clock::now();
        const bumpnorm::Status status = bumpnorm::makeNormalMap(view, options, normalMap);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!status) {
            std::fprintf(stderr, "api_normal_map_bench: %s\n", status.message.c_str());
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("%.6f\n", times.front());
    return 0;
}
