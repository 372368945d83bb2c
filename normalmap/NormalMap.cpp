#include "normalmap/NormalMap.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace bumpnorm {
namespace {

// Height differences run from -255 to 255.
constexpr int kMaxDifference = 255;
constexpr int kDifferenceSpan = 2 * kMaxDifference + 1;
constexpr std::size_t kTableEntries = std::size_t{kDifferenceSpan} * kDifferenceSpan;
// Building the table costs about one direct computation per entry.
constexpr std::uint64_t kMinPixelsForTable = kTableEntries;
// Below this many pixels per thread, starting threads costs more than it saves.
constexpr std::uint64_t kMinPixelsPerThread = std::uint64_t{1} << 18;
constexpr unsigned kMaxThreads = 64;

unsigned availableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(begin, end) over 0..count split into `threads` contiguous parts,
// the first on the calling thread. Falls back to fewer threads when the
// system refuses to start one.
template <typename Work>
void parallelFor(std::uint64_t count, unsigned threads, const Work& work) {
    threads = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, count)));
    if (threads <= 1) {
        work(std::uint64_t{0}, count);
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    auto bound = [&](unsigned part) { return count * part / threads; };
    unsigned part = 1;
    try {
        for (; part < threads; ++part)
            helpers.emplace_back([&work, b = bound(part), e = bound(part + 1)] { work(b, e); });
    } catch (const std::system_error&) {
        // The parts that found no thread are done here.
        work(bound(part), count);
    }
    work(std::uint64_t{0}, bound(1));
    for (auto& helper : helpers) helper.join();
}

unsigned chooseThreads(const GeneratorOptions& options, std::uint64_t pixels) {
    if (options.threads != 0) return std::min(options.threads, kMaxThreads);
    const std::uint64_t byWork = pixels / kMinPixelsPerThread;
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({byWork, availableProcessors(), kMaxThreads})));
}

// The bytes of one pixel packed as z | y << 8 | x << 16, for table storage.
std::uint32_t pack(const EncodedNormal& n) {
    return static_cast<std::uint32_t>(n[0]) | (static_cast<std::uint32_t>(n[1]) << 8) |
           (static_cast<std::uint32_t>(n[2]) << 16);
}

void store(std::uint8_t* out, std::uint32_t packed) {
    out[0] = static_cast<std::uint8_t>(packed);
    out[1] = static_cast<std::uint8_t>(packed >> 8);
    out[2] = static_cast<std::uint8_t>(packed >> 16);
}

// Every pixel's normal from encodeNormal.
class DirectEncoder {
public:
    explicit DirectEncoder(double bumpiness) : bumpiness_(bumpiness) {}
    std::uint32_t operator()(int leftMinusRight, int downMinusUp) const {
        return pack(encodeNormal(leftMinusRight, downMinusUp, bumpiness_));
    }

private:
    double bumpiness_;
};

// A pixel's normal depends only on its two height differences, so for a
// given bumpiness all 511 x 511 outcomes can be computed once.
class TableEncoder {
public:
    TableEncoder(const std::uint32_t* table) : centre_(table + kMaxDifference * kDifferenceSpan + kMaxDifference) {}
    std::uint32_t operator()(int leftMinusRight, int downMinusUp) const {
        return centre_[downMinusUp * kDifferenceSpan + leftMinusRight];
    }

private:
    const std::uint32_t* centre_;
};

std::unique_ptr<std::uint32_t[]> buildTable(double bumpiness, unsigned threads) {
    std::unique_ptr<std::uint32_t[]> table(new (std::nothrow) std::uint32_t[kTableEntries]);
    if (!table) return table;
    parallelFor(kDifferenceSpan, threads, [&](std::uint64_t begin, std::uint64_t end) {
        for (auto row = static_cast<int>(begin); row < static_cast<int>(end); ++row) {
            std::uint32_t* out = table.get() + static_cast<std::size_t>(row) * kDifferenceSpan;
            for (int column = 0; column < kDifferenceSpan; ++column)
                out[column] = pack(encodeNormal(column - kMaxDifference, row - kMaxDifference, bumpiness));
        }
    });
    return table;
}

// Heights are the first byte of each 3-byte triple.
int heightAt(const std::uint8_t* row, int column) {
    return row[3 * column];
}

// One output row. The wrapped first and last columns are handled apart so the
// loop over the interior has no edge tests.
template <typename Encoder>
void encodeRow(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int width, std::uint8_t* out,
               const Encoder& encode) {
    auto pixel = [&](int column, int left, int right) {
        store(out + 3 * column,
              encode(heightAt(here, left) - heightAt(here, right), heightAt(down, column) - heightAt(up, column)));
    };
    const int last = width - 1;
    pixel(0, last, std::min(1, last));
    for (int c = 1; c < last; ++c) pixel(c, c - 1, c + 1);
    if (last > 0) pixel(last, last - 1, 0);
}

template <typename Encoder>
void encodeRows(const Image& heightmap, Image& normalMap, const Encoder& encode, unsigned threads) {
    const int width = heightmap.width, height = heightmap.height;
    parallelFor(static_cast<std::uint64_t>(height), threads, [&](std::uint64_t begin, std::uint64_t end) {
        for (auto r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
            const int up = r == 0 ? height - 1 : r - 1;
            const int down = r == height - 1 ? 0 : r + 1;
            encodeRow(heightmap.row(up), heightmap.row(r), heightmap.row(down), width, normalMap.row(r), encode);
        }
    });
}

}  // namespace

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

// Each step rounds to single precision; the arithmetic inside a step is done
// in double precision. Division by a zero length gives not-a-number, which
// encodes as 0.
EncodedNormal encodeNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    const auto gx = static_cast<float>(leftMinusRight / 2.0);
    const auto gy = static_cast<float>(downMinusUp / 2.0);
    const auto bz = static_cast<float>(bumpiness);
    const double sum =
        bumpiness * static_cast<double>(bz) + static_cast<double>(gy) * gy + static_cast<double>(gx) * gx;
    const auto len = static_cast<float>(std::sqrt(sum));
    const auto nx = static_cast<float>(static_cast<double>(gx) / len);
    const auto ny = static_cast<float>(static_cast<double>(gy) / len);
    const auto nz = static_cast<float>(static_cast<double>(bz) / len);
    return {encodeComponent(nz), encodeComponent(ny), encodeComponent(nx)};
}

bool generateNormalMap(const Image& heightmap, double bumpiness, Image& normalMap, const GeneratorOptions& options) {
    if (!normalMap.allocate(heightmap.width, heightmap.height)) return false;
    const auto pixels = static_cast<std::uint64_t>(heightmap.width) * static_cast<std::uint64_t>(heightmap.height);
    const unsigned threads = chooseThreads(options, pixels);
    bool useTable = options.method == GeneratorOptions::Method::kTable ||
                    (options.method == GeneratorOptions::Method::kAuto && pixels >= kMinPixelsForTable);
    if (useTable) {
        const auto table = buildTable(bumpiness, threads);
        if (table) {
            encodeRows(heightmap, normalMap, TableEncoder(table.get()), threads);
            return true;
        }
        // Without room for the table the direct path gives the same bytes.
    }
    encodeRows(heightmap, normalMap, DirectEncoder(bumpiness), threads);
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
