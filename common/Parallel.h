#pragma once

// Splitting row ranges among threads. The split never changes a result: each
// part writes its own rows.

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace bumpnorm {

// Below this many pixels per thread, starting a thread costs more than it
// saves (measured on whole runs: threads sharing the first touches of a few
// 2 MiB pages mostly wait for one another).
constexpr std::uint64_t kMinPixelsPerThread = std::uint64_t{1} << 20;
constexpr unsigned kMaxThreads = 64;

// The processors this process may run on, so that `taskset` and container
// limits are respected.
inline unsigned availableProcessors() {
    return platform::availableProcessors();
}

// `requested` threads, or when it is 0 as many as the work repays.
inline unsigned threadsFor(std::uint64_t pixels, unsigned requested) {
    if (requested != 0) return std::min(requested, kMaxThreads);
    const std::uint64_t byWork = pixels / kMinPixelsPerThread;
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({byWork, availableProcessors(), kMaxThreads})));
}

// Runs work(part, begin, end) over 0..count split into contiguous parts, the
// first on the calling thread. Falls back to fewer threads when the system
// refuses to start one.
template <typename Work>
void parallelFor(std::uint64_t count, unsigned threads, const Work& work) {
    threads = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, count)));
    auto bound = [&](unsigned part) { return count * part / threads; };
    std::vector<std::thread> helpers;
    unsigned started = 1;
    try {
        helpers.reserve(threads - 1);
        for (; started < threads; ++started)
            helpers.emplace_back([&work, started, b = bound(started), e = bound(started + 1)] { work(started, b, e); });
    } catch (const std::exception&) {
        // The parts that found no thread are done here, as one.
        work(started, bound(started), count);
    }
    work(0u, std::uint64_t{0}, bound(1));
    for (auto& helper : helpers) helper.join();
}

}  // namespace bumpnorm
