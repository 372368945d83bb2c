// The table path: every pair of 8-bit height differences encoded once, then
// one lookup per pixel.

#include "normalmap/GeneratorShared.h"
#include "normalmap/NormalMap.h"

#include "common/PackedTriple.h"
#include "common/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace bumpnorm {
using namespace generator;
namespace {

template <typename Sample>
Sample encodeSample(float n) {
    if constexpr (sizeof(Sample) == 1) {
        return encodeComponent(n);
    } else {
        return encodeComponent16(n);
    }
}

// The encoded components of one row of the table's magnitudes: downMinusUp
// is dy and leftMinusRight runs over 0..255.
template <typename Sample>
struct MagnitudeRow {
    static constexpr int kMagnitudes = kMaxDifference + 1;
    Sample xPlus[kMagnitudes], xMinus[kMagnitudes], yPlus[kMagnitudes], yMinus[kMagnitudes], z[kMagnitudes];
};

// unitNormal and encodeComponent for a row of magnitudes, in plain loops over
// arrays that the compiler can vectorize. The steps are unitNormal's but for
// the three quotients, taken in single precision: the single-precision
// quotient of two floats is correctly rounded, and so is a double quotient
// rounded to single, because double carries more than twice single's
// precision plus two bits; the two are the same number.
template <typename Sample>
__attribute__((always_inline)) inline void encodeMagnitudesInline(int dy, double bumpiness, MagnitudeRow<Sample>& row) {
    constexpr int kMagnitudes = MagnitudeRow<Sample>::kMagnitudes;
    const auto gy = static_cast<float>(dy / 2.0);
    const auto bz = static_cast<float>(bumpiness);
    const double zAndYTerms = bumpiness * static_cast<double>(bz) + static_cast<double>(gy) * gy;
    float x[kMagnitudes], y[kMagnitudes], z[kMagnitudes];
    for (int dx = 0; dx < kMagnitudes; ++dx) {
        const auto gx = static_cast<float>(dx / 2.0);
        const auto len = static_cast<float>(std::sqrt(zAndYTerms + static_cast<double>(gx) * gx));
        x[dx] = gx / len;
        y[dx] = gy / len;
        z[dx] = bz / len;
    }
    for (int dx = 0; dx < kMagnitudes; ++dx) {
        row.xPlus[dx] = encodeSample<Sample>(x[dx]);
        row.xMinus[dx] = encodeSample<Sample>(-x[dx]);
        row.yPlus[dx] = encodeSample<Sample>(y[dx]);
        row.yMinus[dx] = encodeSample<Sample>(-y[dx]);
        row.z[dx] = encodeSample<Sample>(z[dx]);
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
template <typename Sample>
__attribute__((target("avx2"))) void encodeMagnitudesAvx2(int dy, double bumpiness, MagnitudeRow<Sample>& row) {
    encodeMagnitudesInline(dy, bumpiness, row);
}
#endif

template <typename Sample>
void encodeMagnitudes(int dy, double bumpiness, MagnitudeRow<Sample>& row) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (hasAvx2()) return encodeMagnitudesAvx2(dy, bumpiness, row);
#endif
    encodeMagnitudesInline(dy, bumpiness, row);
}

// Fills the table rows of downMinusUp = dy and -dy. Flipping the sign of a
// height difference flips the sign of that slope and leaves the length alone,
// and rounding is symmetric about zero, so the four sign variants of each
// pair of magnitudes share one square root and three divisions. With y down
// the green sample holds -ny: the other sign's entry. With xFirst the entries
// are packed x | y << s | z << 2s, so that they store x, y, z.
template <typename Entry>
void fillTableRows(Entry* centre, int dy, double bumpiness, bool yDown, bool xFirst) {
    using Sample = typename EntryLayout<Entry>::Sample;
    MagnitudeRow<Sample> row;
    encodeMagnitudes(dy, bumpiness, row);
    const Sample* yBelow = yDown ? row.yMinus : row.yPlus;
    const Sample* yAbove = yDown ? row.yPlus : row.yMinus;
    Entry* below = centre + dy * kDifferenceSpan;  // height rising downwards
    Entry* above = centre - dy * kDifferenceSpan;
    const auto packed = [xFirst](unsigned z, unsigned y, unsigned x) {
        return xFirst ? pack<Entry>(x, y, z) : pack<Entry>(z, y, x);
    };
    for (int dx = 0; dx < MagnitudeRow<Sample>::kMagnitudes; ++dx) {
        below[dx] = packed(row.z[dx], yBelow[dx], row.xPlus[dx]);
        below[-dx] = packed(row.z[dx], yBelow[dx], row.xMinus[dx]);
        above[dx] = packed(row.z[dx], yAbove[dx], row.xPlus[dx]);
        above[-dx] = packed(row.z[dx], yAbove[dx], row.xMinus[dx]);
    }
}

// The largest |down[c] - up[c]| of a row.
int largestDifference(const std::uint8_t* up, const std::uint8_t* down, int width) {
    int c = 0;
    std::uint8_t largest = 0;
#ifdef BUMPNORM_HAS_X86_VECTORS
    // Sixteen at a time: one of the two saturating differences is the
    // distance, the other 0.
    __m128i largest16 = _mm_setzero_si128();
    for (; c + 16 <= width; c += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + c));
        largest16 = _mm_max_epu8(largest16, _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)));
    }
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest16);
    largest = *std::max_element(lanes, lanes + 16);
#endif
    for (; c < width; ++c) {
        const std::uint8_t difference = down[c] > up[c] ? down[c] - up[c] : up[c] - down[c];
        largest = std::max(largest, difference);
    }
    return largest;
}

// Stores one pixel's samples at column c of a row of kChannels samples per
// pixel. With three channels on a little-endian machine the store is one
// word that runs into the next pixel, whose samples must be written
// afterwards.
template <int kChannels, typename Entry>
inline void storeEntry(std::uint8_t* out, int c, Entry entry, unsigned alpha) {
    using Sample = typename EntryLayout<Entry>::Sample;
    constexpr int kShift = EntryLayout<Entry>::kShift;
    std::uint8_t* pixel = out + static_cast<std::size_t>(c) * kChannels * sizeof(Sample);
    if constexpr (kChannels == 4) entry |= static_cast<Entry>(alpha) << (3 * kShift);
    if constexpr (kLittleEndian) {
        std::memcpy(pixel, &entry, sizeof entry);
    } else {
        for (int k = 0; k < kChannels; ++k) {
            const auto sample = static_cast<Sample>(entry >> (k * kShift));
            std::memcpy(pixel + k * sizeof(Sample), &sample, sizeof sample);
        }
    }
}

// The interior columns from `from` up to (not including) `to`, by lookups.
template <int kChannels, typename Entry>
void tableColumns(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int from, int to,
                  std::uint8_t* out, const Entry* centre) {
    for (int c = from; c < to; ++c) {
        const Entry entry = centre[(down[c] - up[c]) * kDifferenceSpan + (here[c - 1] - here[c + 1])];
        storeEntry<kChannels>(out, c, entry, alphaOf<std::uint8_t, typename EntryLayout<Entry>::Sample>(here[c]));
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Eight heights as 16-bit numbers.
inline __m128i widen(const std::uint8_t* heights) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(heights)), _mm_setzero_si128());
}

// Eight pixels per step: the differences and table offsets in vector
// registers, then one lookup and one store per pixel. (Vector gathers were
// slower than these plain loads.) A step reads up to here[c + 8] and its last
// store may run into pixel c + 8, so it needs that pixel to be an interior
// one, written afterwards. Returns the first interior column not done.
template <int kChannels, typename Entry>
int vectorTableColumns(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int width,
                       std::uint8_t* out, const Entry* centre) {
    static_assert(kDifferenceSpan == 511, "the weights below are 1 and 511");
    // Each offset is leftMinusRight * 1 + downMinusUp * 511, from 16-bit pairs.
    const __m128i weights = _mm_set1_epi32(1 | (511 << 16));
    const int last = width - 1;
    int c = 1;
    for (; c + 8 < last; c += 8) {
        const __m128i leftMinusRight = _mm_sub_epi16(widen(here + c - 1), widen(here + c + 1));
        const __m128i downMinusUp = _mm_sub_epi16(widen(down + c), widen(up + c));
        alignas(16) std::int32_t offsets[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                        _mm_madd_epi16(_mm_unpacklo_epi16(leftMinusRight, downMinusUp), weights));
        _mm_store_si128(reinterpret_cast<__m128i*>(offsets + 4),
                        _mm_madd_epi16(_mm_unpackhi_epi16(leftMinusRight, downMinusUp), weights));
        for (int k = 0; k < 8; ++k) {
            storeEntry<kChannels>(out, c + k, centre[offsets[k]],
                                  alphaOf<std::uint8_t, typename EntryLayout<Entry>::Sample>(here[c + k]));
        }
    }
    return c;
}
#endif
}  // namespace

void LazyNormalTable::need(int magnitude) {
    if (magnitude < filled_.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    int filled = filled_.load(std::memory_order_relaxed);
    for (; filled <= magnitude; ++filled) {
        if (centre8_) fillTableRows(centre8_, filled, bumpiness_, yDown_, xFirst_);
        if (centre16_) fillTableRows(centre16_, filled, bumpiness_, yDown_, xFirst_);
    }
    filled_.store(filled, std::memory_order_release);
}

std::unique_ptr<std::uint32_t[]> buildNormalTable(double bumpiness, unsigned threads) {
    std::unique_ptr<std::uint32_t[]> table(new (std::nothrow) std::uint32_t[kTableEntries]);
    if (!table) return table;
    std::uint32_t* centre = tableCentre(table.get());
    parallelFor(kMaxDifference + 1, threads, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        for (auto dy = static_cast<int>(begin); dy < static_cast<int>(end); ++dy)
            fillTableRows(centre, dy, bumpiness, false, false);
    });
    return table;
}

template <typename Entry>
void NormalRowEncoder::encodeRowWithTable(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down,
                                          std::uint8_t* out) const {
    const Entry* centre;
    if constexpr (std::is_same_v<Entry, std::uint32_t>) {
        centre = tableCentre(table8_.get());
    } else {
        centre = tableCentre(table16_.get());
    }
    lazy_->need(largestDifference(up, down, width_));
    const int last = width_ - 1;
    auto interior = [&](auto channels) {
        constexpr int kChannels = decltype(channels)::value;
        int from = 1;
#ifdef BUMPNORM_HAS_X86_VECTORS
        if (path_ == Path::kVectorTable) from = vectorTableColumns<kChannels>(up, here, down, width_, out, centre);
#endif
        tableColumns<kChannels>(up, here, down, from, last, out, centre);
    };
    if (options_.alphaHeight) {
        interior(std::integral_constant<int, 4>{});
    } else {
        interior(std::integral_constant<int, 3>{});
    }
}

template void NormalRowEncoder::encodeRowWithTable<std::uint32_t>(const std::uint8_t*, const std::uint8_t*,
                                                                  const std::uint8_t*, std::uint8_t*) const;
template void NormalRowEncoder::encodeRowWithTable<std::uint64_t>(const std::uint8_t*, const std::uint8_t*,
                                                                  const std::uint8_t*, std::uint8_t*) const;

}  // namespace bumpnorm
