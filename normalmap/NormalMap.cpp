#include "normalmap/NormalMap.h"

#include "common/PackedTriple.h"
#include "common/Parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace bumpnorm {
namespace {

constexpr int kMaxDifference = kMaxHeightDifference;
constexpr int kDifferenceSpan = kNormalTableSpan;
constexpr std::size_t kTableEntries = std::size_t{kDifferenceSpan} * kDifferenceSpan;
// The table costs less to build than computing this many pixels directly.
constexpr std::uint64_t kMinPixelsForTable = kTableEntries;
constexpr unsigned kTop8 = 255;
constexpr unsigned kTop16 = 65535;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Table entries: the samples of one pixel packed as z | y << s | x << 2s,
// s being the sample size, so that on a little-endian machine the entry's
// bytes are the record's.
template <typename Entry>
struct EntryLayout;
template <>
struct EntryLayout<std::uint32_t> {
    using Sample = std::uint8_t;
    static constexpr int kShift = 8;
};
template <>
struct EntryLayout<std::uint64_t> {
    using Sample = std::uint16_t;
    static constexpr int kShift = 16;
};

template <typename Entry>
Entry pack(unsigned z, unsigned y, unsigned x) {
    constexpr int s = EntryLayout<Entry>::kShift;
    return static_cast<Entry>(z) | (static_cast<Entry>(y) << s) | (static_cast<Entry>(x) << (2 * s));
}

// The table entry for zero differences, so that entries are indexed by
// signed differences.
template <typename Entry>
Entry* tableCentre(Entry* table) {
    return table + kMaxDifference * kDifferenceSpan + kMaxDifference;
}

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

// Every 8-bit height of a row from samples sampleStride bytes apart,
// densely, so the row loops read three short arrays instead of three strided
// rows.
void extractHeightsScalar(const std::uint8_t* row, std::ptrdiff_t sampleStride, int from, int width,
                          std::uint8_t* heights) {
    for (int c = from; c < width; ++c) heights[c] = row[sampleStride * c];
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Sixteen heights of triples from three 16-byte loads, one shuffle each.
__attribute__((target("ssse3"))) void extractTripleHeightsSsse3(const std::uint8_t* row, int width,
                                                                std::uint8_t* heights) {
    const __m128i fromFirst = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i fromSecond = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i fromThird = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    int c = 0;
    for (; c + 16 <= width; c += 16) {
        const auto* triples = reinterpret_cast<const __m128i*>(row + 3 * c);
        const __m128i first = _mm_shuffle_epi8(_mm_loadu_si128(triples), fromFirst);
        const __m128i second = _mm_shuffle_epi8(_mm_loadu_si128(triples + 1), fromSecond);
        const __m128i third = _mm_shuffle_epi8(_mm_loadu_si128(triples + 2), fromThird);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(heights + c), _mm_or_si128(_mm_or_si128(first, second), third));
    }
    extractHeightsScalar(row, 3, c, width, heights);
}
#endif

void extractHeights8(const std::uint8_t* row, std::ptrdiff_t sampleStride, int width, std::uint8_t* heights) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (sampleStride == 3 && hasSsse3()) return extractTripleHeightsSsse3(row, width, heights);
#endif
    extractHeightsScalar(row, sampleStride, 0, width, heights);
}

void extractHeights16(const std::uint8_t* row, std::ptrdiff_t sampleStride, int width, std::uint16_t* heights) {
    for (int c = 0; c < width; ++c) std::memcpy(heights + c, row + sampleStride * c, sizeof(std::uint16_t));
}

// The alpha sample of height h, Height and Sample being the input's and
// output's sample types.
template <typename Height, typename Sample>
unsigned alphaOf(unsigned h) {
    if constexpr (sizeof(Height) == sizeof(Sample)) {
        return h;
    } else if constexpr (sizeof(Height) == 2) {
        return (h * kTop8 + kTop16 / 2) / kTop16;
    } else {
        return h * 257;
    }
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

// ---- The direct path: every pixel's arithmetic, a block of columns at a
// time, in plain loops over short arrays that the compiler turns into vector
// instructions. The steps are those of unitNormalFromSlopes and
// encodeComponent, with three exact rewrites:
//  - each quotient of two floats is taken in single precision (correctly
//    rounded, hence the double quotient rounded to single, as above); the
//    kernel's numerator, below 2^24 in magnitude, and divisor are exact floats;
//  - (n + 1) / 2 * top is (n + 1) * (top / 2): halving is exact here, since
//    n + 1 is 0 or at least 2^-24 in magnitude, so both are one rounding of
//    the same product;
//  - -ny is ny * -1.

constexpr int kBlock = 64;

struct DirectConstants {
    float divisor;
    float bz;
    double zTerm;   // bumpiness * bz, the first term of the squared length
    float ySign;    // -1 with y down
    bool estimate;  // whether 8-bit samples may come from the single-precision estimate
    // The packed 8-bit samples for numerators of magnitude gentleRadius or
    // less, at [numeratorY * (2 * gentleRadius + 1) + numeratorX]; null
    // without them.
    const std::uint32_t* gentle;
    int gentleRadius;
    bool xFirst;  // store x, y, z instead of z, y, x
};

// Gentle slopes are common, and the estimate cannot serve some of them (a
// zero slope gives z exactly at an integer, and so do the Pythagorean
// slopes that the wider kernels meet at every bumpiness): their samples are
// computed once per picture, the reference's way, for numerators up to a
// radius. A large picture repays the larger table (a millisecond to fill,
// 254 KiB, which stays in the second-level cache), whose lookups then serve
// most groups of a smooth picture whole.
constexpr int kSmallGentleRadius = 31;
constexpr int kLargeGentleRadius = 127;
constexpr std::uint64_t kMinPixelsForLargeGentle = 4u << 20;

int gentleRadiusFor(std::uint64_t pixels) {
    return pixels >= kMinPixelsForLargeGentle ? kLargeGentleRadius : kSmallGentleRadius;
}

// The estimate's error bound below holds while bz * bz and the squared length
// stay well inside single precision's normal range.
constexpr float kSmallestEstimatedBz = 0x1p-30f;
constexpr float kLargestEstimatedBz = 0x1p30f;

bool bzAllowsEstimate(float bz) {
    const float magnitude = std::fabs(bz);
    return magnitude >= kSmallestEstimatedBz && magnitude <= kLargestEstimatedBz;  // false for not-a-number
}

template <int kSide, int kMiddle, typename Height>
__attribute__((always_inline)) inline void blockSlopes(const Height* up, const Height* here, const Height* down, int n,
                                                       float divisor, float* gx, float* gy) {
    for (int k = 0; k < n; ++k) {
        int numeratorX = kMiddle * (static_cast<int>(here[k - 1]) - static_cast<int>(here[k + 1]));
        int numeratorY = kMiddle * (static_cast<int>(down[k]) - static_cast<int>(up[k]));
        if constexpr (kSide != 0) {
            numeratorX += kSide * (static_cast<int>(up[k - 1]) - static_cast<int>(up[k + 1])) +
                          kSide * (static_cast<int>(down[k - 1]) - static_cast<int>(down[k + 1]));
            numeratorY += kSide * (static_cast<int>(down[k - 1]) - static_cast<int>(up[k - 1])) +
                          kSide * (static_cast<int>(down[k + 1]) - static_cast<int>(up[k + 1]));
        }
        gx[k] = static_cast<float>(numeratorX) / divisor;
        gy[k] = static_cast<float>(numeratorY) / divisor;
    }
}

template <typename Sample>
__attribute__((always_inline)) inline Sample encodeFast(float n) {
    constexpr float kTop = sizeof(Sample) == 1 ? 255.0f : 65535.0f;
    constexpr double kHalfTop = sizeof(Sample) == 1 ? 127.5 : 32767.5;
    auto v = static_cast<float>((static_cast<double>(n) + 1.0) * kHalfTop);
    v = v >= 0.0f ? v : 0.0f;  // also not-a-number
    v = v > kTop ? kTop : v;
    return static_cast<Sample>(static_cast<int>(v));
}

template <typename Sample>
__attribute__((always_inline)) inline void blockNormals(const float* gx, const float* gy, int n,
                                                        const DirectConstants& k, Sample* x, Sample* y, Sample* z) {
    float nx[kBlock], ny[kBlock], nz[kBlock];
    for (int i = 0; i < n; ++i) {
        const double sum = k.zTerm + static_cast<double>(gy[i]) * gy[i] + static_cast<double>(gx[i]) * gx[i];
        const auto len = static_cast<float>(std::sqrt(sum));
        nx[i] = gx[i] / len;
        ny[i] = gy[i] / len * k.ySign;
        nz[i] = k.bz / len;
    }
    for (int i = 0; i < n; ++i) {
        x[i] = encodeFast<Sample>(nx[i]);
        y[i] = encodeFast<Sample>(ny[i]);
        z[i] = encodeFast<Sample>(nz[i]);
    }
}

// Interior columns from .. width - 2.
template <int kSide, int kMiddle, typename Height, typename Sample, int kChannels>
__attribute__((always_inline)) inline void directColumnsInline(const Height* up, const Height* here, const Height* down,
                                                               int from, int width, std::uint8_t* out,
                                                               const DirectConstants& k) {
    alignas(32) float gx[kBlock], gy[kBlock];
    alignas(32) Sample x[kBlock], y[kBlock], z[kBlock];
    const int last = width - 1;
    for (int c = from; c < last; c += kBlock) {
        const int n = std::min(kBlock, last - c);
        blockSlopes<kSide, kMiddle>(up + c, here + c, down + c, n, k.divisor, gx, gy);
        blockNormals(gx, gy, n, k, x, y, z);
        Sample* pixels = reinterpret_cast<Sample*>(out) + static_cast<std::size_t>(c) * kChannels;
        const Sample* first = k.xFirst ? x : z;
        const Sample* third = k.xFirst ? z : x;
        if constexpr (kChannels == 3) {
            for (int i = 0; i < n; ++i) {
                pixels[3 * i] = first[i];
                pixels[3 * i + 1] = y[i];
                pixels[3 * i + 2] = third[i];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                pixels[4 * i] = first[i];
                pixels[4 * i + 1] = y[i];
                pixels[4 * i + 2] = third[i];
                pixels[4 * i + 3] = static_cast<Sample>(alphaOf<Height, Sample>(here[c + i]));
            }
        }
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Eight heights from p on, as 32-bit integers.
__attribute__((target("avx2"))) inline __m256i loadEight(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2"))) inline __m256i loadEight(const std::uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <int kWeight>
__attribute__((target("avx2"))) inline __m256i weighted(__m256i v) {
    if constexpr (kWeight == 1) {
        return v;
    } else {
        return _mm256_mullo_epi32(v, _mm256_set1_epi32(kWeight));
    }
}

// Eight slopes from their numerators, each an exact float (below 2^24 in
// magnitude): 8-bit divisors are powers of two, so the product with the
// reciprocal is the quotient itself; 16-bit divisors are exact floats too, and
// the single-precision quotient is the double one rounded, as above.
template <typename Height>
__attribute__((target("avx2"))) inline __m256 slopes(__m256 numerators, float divisor) {
    if constexpr (sizeof(Height) == 1) {
        return _mm256_mul_ps(numerators, _mm256_set1_ps(1.0f / divisor));
    } else {
        return _mm256_div_ps(numerators, _mm256_set1_ps(divisor));
    }
}

// encodeFast for eight components, as 32-bit integers. max_ps returns its
// second operand when the first is not a number.
__attribute__((target("avx2"))) inline __m256i encodeEight(__m256 n, __m256d halfTop, __m256 top) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d low = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(n)), one), halfTop);
    const __m256d high = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(n, 1)), one), halfTop);
    const __m256 v = _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top));
}

// encodeEight for 8-bit samples, mostly in single precision. For |n| <= 2 the
// single-precision (n + 1) * 127.5 is within 3.1e-5 of the exact product, and
// the double-precision steps' value within 7.7e-6: when the single-precision
// value is at least 2^-12 away from every integer, both truncate and clamp
// alike (0 and 255 are integers too). Larger |n| lie far outside 0..255 either
// way, and not-a-number and infinities compare as not near. Only vectors with
// a value near an integer (a flat pixel's z is 255) take the double steps.
__attribute__((target("avx2"))) inline __m256i encodeEightBytes(__m256 n, __m256d halfTop, __m256 top) {
    constexpr float kNearInteger = 1.0f / 4096;
    const __m256 f = _mm256_mul_ps(_mm256_add_ps(n, _mm256_set1_ps(1.0f)), _mm256_set1_ps(127.5f));
    const __m256 offset = _mm256_sub_ps(f, _mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256 distance = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), offset);
    if (_mm256_movemask_ps(_mm256_cmp_ps(distance, _mm256_set1_ps(kNearInteger), _CMP_LT_OQ)) != 0)
        return encodeEight(n, halfTop, top);
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), top));
}

template <typename Sample>
__attribute__((target("avx2"))) inline __m256i encodeEightSamples(__m256 n, __m256d halfTop, __m256 top) {
    if constexpr (sizeof(Sample) == 1) {
        return encodeEightBytes(n, halfTop, top);
    } else {
        return encodeEight(n, halfTop, top);
    }
}

// The 8-bit samples of eight pixels from a single-precision estimate: a
// reciprocal square root refined by one Newton step instead of the double
// square root and three divisions. Returns false, leaving `packed` unset,
// when any of the 24 values v = (n + 1) * 127.5 may lie within 1.5 * 2^-12 of
// an integer: only there could the estimate truncate differently.
//
// Each v is estimated as w = n * 127.5 + 127.5 + 2048, rounded once to a
// float in 2048..4096, where the ulp is 2^-12: the low 12 bits of w's bit
// pattern count v's fraction in 2^-12 steps, and the 8 above them are
// floor(v). A fraction of 2..4094 steps puts the estimate (before w's own
// rounding, which is at most half a step) at least 1.5 steps from every
// integer.
//
// That is more than the estimate's distance from the reference's v, with
// u = 2^-24 and |n| <= 1:
//  - the reference's n is within 2.6u |n| of gx / sqrt(bumpiness^2 + gx^2 +
//    gy^2) (its own slopes; bz, the length and the quotient each round once,
//    the double steps add far less), and its v within 127.5 * 2.6u plus half
//    an ulp of 255 (7.6e-6) of 127.5 (n + 1);
//  - the estimated slopes, numerator * (±1 / divisor), are within 3u of the
//    reference's (exact for power-of-two divisors); the float squared length
//    is within 11u of the exact one, so its reciprocal square root within
//    5.5u;
//  - the hardware estimate is within 1.5 * 2^-12 relatively (Intel's bound;
//    an AMD EPYC measured 1.06 * 2^-12); allowing for 2^-11, one Newton
//    step leaves 1.5 e^2 = 6u plus its six roundings, under 12u;
//  - the product with the slope adds u: 21.5u in all.
// So the two differ by at most 127.5 * 24.1u + 7.6e-6 < 1.95e-4, below
// 1.5 * 2^-12 = 3.66e-4: no integer lies between them, and both truncate and
// clamp (0 and 255 are integers) alike. An estimate below 0 is raised to
// 2048, a fraction of 0 steps, and so counts as near. The estimate is used
// only for |bz| in 2^-30 .. 2^30, where no step overflows or underflows.
// The bits of w for a component g * r, r being 127.5 / length.
__attribute__((target("avx2"))) inline __m256i estimateSteps(__m256 g, __m256 r) {
    const __m256 w = _mm256_add_ps(_mm256_mul_ps(g, r), _mm256_set1_ps(2048.0f + 127.5f));
    return _mm256_castps_si256(_mm256_max_ps(w, _mm256_set1_ps(2048.0f)));
}

// Lanes whose fraction is 4095, 0 or 1 steps: (bits - 2) mod 4096 above 4092.
__attribute__((target("avx2"))) inline __m256i nearAnInteger(__m256i w) {
    const __m256i steps = _mm256_and_si256(_mm256_sub_epi32(w, _mm256_set1_epi32(2)), _mm256_set1_epi32(4095));
    return _mm256_cmpgt_epi32(steps, _mm256_set1_epi32(4092));
}

struct EstimateConstants {
    __m256 bzSquared, bz, reciprocalDivisorX, reciprocalDivisorY;
    __m256i gentleBound, gentleSpan;  // the gentle radius + 1, and the table's row length
};

// Lanes whose numerators both lie in the gentle table, which can give the
// samples of a lane that the estimate cannot.
__attribute__((target("avx2"))) inline __m256i gentleLanes(__m256i numeratorX, __m256i numeratorY, __m256i bound) {
    return _mm256_and_si256(_mm256_cmpgt_epi32(bound, _mm256_abs_epi32(numeratorX)),
                            _mm256_cmpgt_epi32(bound, _mm256_abs_epi32(numeratorY)));
}

__attribute__((target("avx2"))) inline __m256i gentleIndex(__m256i numeratorX, __m256i numeratorY, __m256i span) {
    return _mm256_add_epi32(_mm256_mullo_epi32(numeratorY, span), numeratorX);
}

__attribute__((target("avx2"))) inline bool estimateEightBytes(__m256i integerX, __m256i integerY, __m256 numeratorX,
                                                               __m256 numeratorY, const EstimateConstants& e,
                                                               const std::uint32_t* gentle, __m256i& packed) {
    const __m256 gx = _mm256_mul_ps(numeratorX, e.reciprocalDivisorX);
    const __m256 gy = _mm256_mul_ps(numeratorY, e.reciprocalDivisorY);  // with y down, -gy
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(e.bzSquared, _mm256_mul_ps(gy, gy)), _mm256_mul_ps(gx, gx));
    const __m256 r0 = _mm256_rsqrt_ps(sum);
    const __m256 halfSumR0 = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), sum), r0);
    const __m256 r = _mm256_mul_ps(_mm256_mul_ps(r0, _mm256_set1_ps(127.5f)),
                                   _mm256_sub_ps(_mm256_set1_ps(1.5f), _mm256_mul_ps(halfSumR0, r0)));
    const __m256i x = estimateSteps(gx, r), y = estimateSteps(gy, r), z = estimateSteps(e.bz, r);
    const __m256i near = _mm256_or_si256(_mm256_or_si256(nearAnInteger(x), nearAnInteger(y)), nearAnInteger(z));
    const bool anyNear = !_mm256_testz_si256(near, near);
    // Near lanes may still be served by the gentle table; a near lane outside
    // it sends the whole group to the exact steps.
    if (anyNear) {
        if (gentle == nullptr) return false;
        const __m256i outside = _mm256_andnot_si256(gentleLanes(integerX, integerY, e.gentleBound), near);
        if (!_mm256_testz_si256(outside, outside)) return false;
    }
    const __m256i byte = _mm256_set1_epi32(0xff);
    packed = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(z, 12), byte),
                             _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(y, 4), _mm256_slli_epi32(byte, 8)),
                                             _mm256_and_si256(_mm256_slli_epi32(x, 4), _mm256_slli_epi32(byte, 16))));
    if (anyNear) {
        packed = _mm256_mask_i32gather_epi32(packed, reinterpret_cast<const int*>(gentle),
                                             gentleIndex(integerX, integerY, e.gentleSpan), near, 4);
    }
    return true;
}

// The squared length of four slope pairs, in double precision, and its
// square root rounded to single.
__attribute__((target("avx2"))) inline __m128 lengthOfFour(__m128 gx, __m128 gy, __m256d zTerm) {
    const __m256d x = _mm256_cvtps_pd(gx), y = _mm256_cvtps_pd(gy);
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(zTerm, _mm256_mul_pd(y, y)), _mm256_mul_pd(x, x));
    return _mm256_cvtpd_ps(_mm256_sqrt_pd(sum));
}

// The alpha samples of eight heights, as 32-bit integers: alphaOf, with the
// division by 65535 of x < 2^24 done as (x + (x >> 16) + 1) >> 16, which is
// exact over that range.
template <typename Height, typename Sample>
__attribute__((target("avx2"))) inline __m256i alphaOfEight(const Height* heights) {
    const __m256i h = loadEight(heights);
    if constexpr (sizeof(Height) == sizeof(Sample)) {
        return h;
    } else if constexpr (sizeof(Height) == 2) {
        const __m256i x =
            _mm256_add_epi32(_mm256_mullo_epi32(h, _mm256_set1_epi32(kTop8)), _mm256_set1_epi32(kTop16 / 2));
        return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, _mm256_srli_epi32(x, 16)), _mm256_set1_epi32(1)),
                                 16);
    } else {
        return _mm256_mullo_epi32(h, _mm256_set1_epi32(257));
    }
}

// Stores eight pixels of 8-bit samples, packed as z | y << 8 | x << 16, from
// column c on, as storeEight does: in that order, or x, y, z with kXFirst
// (the first and third samples exchanged in the same shuffle).
template <typename Height, int kChannels, bool kXFirst>
__attribute__((target("avx2"))) inline void storePackedEight(std::uint8_t* out, int c, __m256i packed,
                                                             const Height* here) {
    std::uint8_t* pixels = out + static_cast<std::size_t>(c) * kChannels;
    if constexpr (kChannels == 4) {
        if constexpr (kXFirst) {
            const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6,
                                                  5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
            packed = _mm256_shuffle_epi8(packed, swap);
        }
        packed = _mm256_or_si256(packed, _mm256_slli_epi32(alphaOfEight<Height, std::uint8_t>(here + c), 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), packed);
    } else {
        // Each 128-bit half: four pixels of three bytes, then four spare.
        __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                           9, 10, 12, 13, 14, -1, -1, -1, -1);
        if constexpr (kXFirst)
            compact = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                       8, 14, 13, 12, -1, -1, -1, -1);
        packed = _mm256_shuffle_epi8(packed, compact);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 12), _mm256_extracti128_si256(packed, 1));
    }
}

// Stores eight pixels from column c on. With three samples per pixel the
// last store runs into pixel c + 8 (and, for bytes, the first byte of
// c + 9), which must be written afterwards.
template <typename Height, typename Sample, int kChannels, bool kXFirst>
__attribute__((target("avx2"))) inline void storeEight(std::uint8_t* out, int c, __m256i z, __m256i y, __m256i x,
                                                       const Height* here) {
    std::uint8_t* pixels = out + static_cast<std::size_t>(c) * kChannels * sizeof(Sample);
    if constexpr (sizeof(Sample) == 1) {
        storePackedEight<Height, kChannels, kXFirst>(
            out, c, _mm256_or_si256(z, _mm256_or_si256(_mm256_slli_epi32(y, 8), _mm256_slli_epi32(x, 16))), here);
    } else {
        if constexpr (kXFirst) std::swap(z, x);
        const __m256i zy = _mm256_or_si256(z, _mm256_slli_epi32(y, 16));
        __m256i xa = x;
        if constexpr (kChannels == 4)
            xa = _mm256_or_si256(x, _mm256_slli_epi32(alphaOfEight<Height, Sample>(here + c), 16));
        // 64-bit pixels: 0, 1 and 4, 5 in low; 2, 3 and 6, 7 in high.
        const __m256i low = _mm256_unpacklo_epi32(zy, xa), high = _mm256_unpackhi_epi32(zy, xa);
        const __m128i parts[4] = {_mm256_castsi256_si128(low), _mm256_castsi256_si128(high),
                                  _mm256_extracti128_si256(low, 1), _mm256_extracti128_si256(high, 1)};
        if constexpr (kChannels == 4) {
            for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 16 * k), parts[k]);
        } else {
            // Two pixels of six bytes, then four spare.
            const __m128i compact = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
            for (int k = 0; k < 4; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 12 * k), _mm_shuffle_epi8(parts[k], compact));
        }
    }
}

// Eight packed entries of the gentle table. (Plain loads measured a little
// faster than a gather here.)
__attribute__((target("avx2"))) inline __m256i lookUpEight(const std::uint32_t* gentle, __m256i index) {
    alignas(32) std::int32_t offsets[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), index);
    const auto entry = [&](int k) { return static_cast<int>(gentle[offsets[k]]); };
    return _mm256_setr_epi32(entry(0), entry(1), entry(2), entry(3), entry(4), entry(5), entry(6), entry(7));
}

// Whether the gentle table serves groups whole. Where most groups lie in it
// (a smooth picture), a lookup is cheaper than the estimate; where few do,
// the test would mostly mispredict. So each run of kModeGroups groups
// counts its gentle groups, and the next run looks up only when at least
// kLookUpGroups of them were.
constexpr int kModeGroups = 16;
constexpr int kLookUpGroups = 12;

// Eight pixels per step in 256-bit registers, the rest as above. A step
// reads up to column c + 8 and its stores may run into pixel c + 8, which
// is written afterwards.
template <int kSide, int kMiddle, typename Height, typename Sample, int kChannels, bool kXFirst>
__attribute__((target("avx2"))) void directColumnsAvx2(const Height* up, const Height* here, const Height* down,
                                                       int width, std::uint8_t* out, const DirectConstants& k) {
    const __m256d zTerm = _mm256_set1_pd(k.zTerm);
    const __m256 bz = _mm256_set1_ps(k.bz), ySign = _mm256_set1_ps(k.ySign);
    const __m256d halfTop = _mm256_set1_pd(sizeof(Sample) == 1 ? 127.5 : 32767.5);
    const __m256 top = _mm256_set1_ps(sizeof(Sample) == 1 ? 255.0f : 65535.0f);
    const EstimateConstants estimate{_mm256_set1_ps(k.bz * k.bz),
                                     bz,
                                     _mm256_set1_ps(1.0f / k.divisor),
                                     _mm256_set1_ps(k.ySign / k.divisor),
                                     _mm256_set1_epi32(k.gentleRadius + 1),
                                     _mm256_set1_epi32(2 * k.gentleRadius + 1)};
    const bool estimateBytes = sizeof(Sample) == 1 && k.estimate;
    const bool gentleBytes = sizeof(Sample) == 1 && k.gentle != nullptr;
    bool lookUp = gentleBytes;
    int groups = 0, gentleGroups = 0;
    const int last = width - 1;
    int c = 1;
    for (; c + 8 < last; c += 8) {
        __m256i numeratorX = weighted<kMiddle>(_mm256_sub_epi32(loadEight(here + c - 1), loadEight(here + c + 1)));
        __m256i numeratorY = weighted<kMiddle>(_mm256_sub_epi32(loadEight(down + c), loadEight(up + c)));
        if constexpr (kSide != 0) {
            const __m256i upLeft = loadEight(up + c - 1), upRight = loadEight(up + c + 1);
            const __m256i downLeft = loadEight(down + c - 1), downRight = loadEight(down + c + 1);
            const __m256i sideX =
                _mm256_add_epi32(_mm256_sub_epi32(upLeft, upRight), _mm256_sub_epi32(downLeft, downRight));
            const __m256i sideY =
                _mm256_add_epi32(_mm256_sub_epi32(downLeft, upLeft), _mm256_sub_epi32(downRight, upRight));
            numeratorX = _mm256_add_epi32(numeratorX, weighted<kSide>(sideX));
            numeratorY = _mm256_add_epi32(numeratorY, weighted<kSide>(sideY));
        }
        if (gentleBytes) {
            const bool allGentle =
                _mm256_movemask_epi8(gentleLanes(numeratorX, numeratorY, estimate.gentleBound)) == -1;
            gentleGroups += allGentle;
            if (++groups == kModeGroups) {
                lookUp = gentleGroups >= kLookUpGroups;
                groups = gentleGroups = 0;
            }
            if (lookUp && allGentle) {
                storePackedEight<Height, kChannels, kXFirst>(
                    out, c, lookUpEight(k.gentle, gentleIndex(numeratorX, numeratorY, estimate.gentleSpan)), here);
                continue;
            }
        }
        const __m256 floatX = _mm256_cvtepi32_ps(numeratorX), floatY = _mm256_cvtepi32_ps(numeratorY);
        if (estimateBytes) {
            __m256i packed;
            if (estimateEightBytes(numeratorX, numeratorY, floatX, floatY, estimate, k.gentle, packed)) {
                storePackedEight<Height, kChannels, kXFirst>(out, c, packed, here);
                continue;
            }
        }
        const __m256 gx = slopes<Height>(floatX, k.divisor);
        const __m256 gy = slopes<Height>(floatY, k.divisor);
        const __m256 len =
            _mm256_set_m128(lengthOfFour(_mm256_extractf128_ps(gx, 1), _mm256_extractf128_ps(gy, 1), zTerm),
                            lengthOfFour(_mm256_castps256_ps128(gx), _mm256_castps256_ps128(gy), zTerm));
        const __m256i x = encodeEightSamples<Sample>(_mm256_div_ps(gx, len), halfTop, top);
        const __m256i y = encodeEightSamples<Sample>(_mm256_mul_ps(_mm256_div_ps(gy, len), ySign), halfTop, top);
        const __m256i z = encodeEightSamples<Sample>(_mm256_div_ps(bz, len), halfTop, top);
        storeEight<Height, Sample, kChannels, kXFirst>(out, c, z, y, x, here);
    }
    directColumnsInline<kSide, kMiddle, Height, Sample, kChannels>(up, here, down, c, width, out, k);
}
#endif

template <int kSide, int kMiddle, typename Height, typename Sample, int kChannels>
void directColumnsBaseline(const Height* up, const Height* here, const Height* down, int width, std::uint8_t* out,
                           const DirectConstants& k) {
    directColumnsInline<kSide, kMiddle, Height, Sample, kChannels>(up, here, down, 1, width, out, k);
}

template <int kSide, int kMiddle, typename Height, typename Sample, int kChannels>
void directColumns(const Height* up, const Height* here, const Height* down, int width, std::uint8_t* out,
                   const DirectConstants& k, bool portable) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (!portable && hasAvx2())
        // The order is a template argument, so that the z, y, x stores test
        // nothing per pixel.
        return k.xFirst
                   ? directColumnsAvx2<kSide, kMiddle, Height, Sample, kChannels, true>(up, here, down, width, out, k)
                   : directColumnsAvx2<kSide, kMiddle, Height, Sample, kChannels, false>(up, here, down, width, out, k);
#endif
    (void)portable;
    directColumnsBaseline<kSide, kMiddle, Height, Sample, kChannels>(up, here, down, width, out, k);
}

template <typename Height, typename Sample, int kChannels>
void directColumnsForKernel(Kernel kernel, const Height* up, const Height* here, const Height* down, int width,
                            std::uint8_t* out, const DirectConstants& k, bool portable) {
    switch (kernel) {
        case Kernel::kCentral:
            return directColumns<0, 1, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
        case Kernel::kSobel:
            return directColumns<1, 2, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
        case Kernel::kScharr:
            return directColumns<3, 10, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
    }
}

// One pixel from its neighbours' columns, the plain way: border columns.
template <typename Height>
void encodeBorderPixel(const Height* up, const Height* here, const Height* down, int left, int c, int right,
                       const NormalOptions& options, int bitsPerSample, std::uint8_t* out) {
    const KernelWeights w = kernelWeights(options.kernel, bitsPerSample);
    auto h = [](const Height* row, int column) { return static_cast<int>(row[column]); };
    const int numeratorX = w.side * (h(up, left) - h(up, right)) + w.middle * (h(here, left) - h(here, right)) +
                           w.side * (h(down, left) - h(down, right));
    const int numeratorY = w.side * (h(down, left) - h(up, left)) + w.middle * (h(down, c) - h(up, c)) +
                           w.side * (h(down, right) - h(up, right));
    const UnitNormal n = normalFromNumerators(numeratorX, numeratorY, w, options);
    const unsigned alpha = heightAsAlpha(here[c], bitsPerSample, options.depth);
    const int channels = options.alphaHeight ? 4 : 3;
    const bool xFirst = options.order == NormalOrder::kXyz;
    const float first = xFirst ? n.x : n.z, third = xFirst ? n.z : n.x;
    if (options.depth == 16) {
        const std::uint16_t samples[4] = {encodeComponent16(first), encodeComponent16(n.y), encodeComponent16(third),
                                          static_cast<std::uint16_t>(alpha)};
        std::memcpy(out + static_cast<std::size_t>(c) * channels * 2, samples, static_cast<std::size_t>(channels) * 2);
    } else {
        const std::uint8_t samples[4] = {encodeComponent(first), encodeComponent(n.y), encodeComponent(third),
                                         static_cast<std::uint8_t>(alpha)};
        std::memcpy(out + static_cast<std::size_t>(c) * channels, samples, static_cast<std::size_t>(channels));
    }
}

template <typename Height>
void encodeBorderColumns(const Height* up, const Height* here, const Height* down, int width,
                         const NormalOptions& options, int bitsPerSample, std::uint8_t* out) {
    const int last = width - 1;
    const bool wrap = options.edges == Edges::kWrap;
    const int leftOfFirst = wrap ? last : 0;
    const int rightOfLast = wrap ? 0 : last;
    encodeBorderPixel(up, here, down, leftOfFirst, 0, std::min(1, last), options, bitsPerSample, out);
    if (last > 0) encodeBorderPixel(up, here, down, last - 1, last, rightOfLast, options, bitsPerSample, out);
}

// Neighbour indices for the edge rule, k at most one step outside 0..n-1.
int edgeIndex(int k, int n, Edges edges) {
    if (edges == Edges::kWrap) return wrapIndex(k, n);
    return std::min(std::max(k, 0), n - 1);
}

}  // namespace

// The table's rows are filled the first time a row of the picture needs
// them, from the smallest magnitude of downMinusUp up: smooth heightmaps
// never need most of them, and rows never filled cost neither arithmetic nor
// fresh memory. Any thread may ask; a row is read only after it is published.
class LazyNormalTable {
public:
    LazyNormalTable(std::uint32_t* table8, std::uint64_t* table16, double bumpiness, bool yDown, bool xFirst)
        : centre8_(table8 ? tableCentre(table8) : nullptr),
          centre16_(table16 ? tableCentre(table16) : nullptr),
          bumpiness_(bumpiness),
          yDown_(yDown),
          xFirst_(xFirst) {}

    // Makes every entry with |downMinusUp| <= magnitude ready to read.
    void need(int magnitude) {
        if (magnitude < filled_.load(std::memory_order_acquire)) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        int filled = filled_.load(std::memory_order_relaxed);
        for (; filled <= magnitude; ++filled) {
            if (centre8_) fillTableRows(centre8_, filled, bumpiness_, yDown_, xFirst_);
            if (centre16_) fillTableRows(centre16_, filled, bumpiness_, yDown_, xFirst_);
        }
        filled_.store(filled, std::memory_order_release);
    }

private:
    std::uint32_t* centre8_;
    std::uint64_t* centre16_;
    double bumpiness_;
    bool yDown_;
    bool xFirst_;
    std::mutex mutex_;
    std::atomic<int> filled_{0};  // magnitudes 0 .. filled_ - 1 are ready
};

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

std::uint16_t encodeComponent16(float n) {
    const auto v = static_cast<float>((static_cast<double>(n) + 1.0) / 2.0 * 65535.0);
    return static_cast<std::uint16_t>(clampToRange(v, 0.0f, 65535.0f));
}

// Each step rounds to single precision; the arithmetic inside a step is done
// in double precision. Division by a zero length gives not-a-number, which
// encodes as 0.
UnitNormal unitNormalFromSlopes(float gx, float gy, double bumpiness) {
    const auto bz = static_cast<float>(bumpiness);
    const double sum =
        bumpiness * static_cast<double>(bz) + static_cast<double>(gy) * gy + static_cast<double>(gx) * gx;
    const auto len = static_cast<float>(std::sqrt(sum));
    const auto nx = static_cast<float>(static_cast<double>(gx) / len);
    const auto ny = static_cast<float>(static_cast<double>(gy) / len);
    const auto nz = static_cast<float>(static_cast<double>(bz) / len);
    return {nx, ny, nz};
}

UnitNormal normalFromNumerators(int numeratorX, int numeratorY, const KernelWeights& weights,
                                const NormalOptions& options) {
    const auto gx = static_cast<float>(numeratorX / static_cast<double>(weights.divisor));
    const auto gy = static_cast<float>(numeratorY / static_cast<double>(weights.divisor));
    UnitNormal n = unitNormalFromSlopes(gx, gy, options.bumpiness);
    if (options.yDown) n.y = -n.y;
    return n;
}

UnitNormal unitNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    return unitNormalFromSlopes(static_cast<float>(leftMinusRight / 2.0), static_cast<float>(downMinusUp / 2.0),
                                bumpiness);
}

EncodedNormal encodeNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    const UnitNormal n = unitNormal(leftMinusRight, downMinusUp, bumpiness);
    return {encodeComponent(n.z), encodeComponent(n.y), encodeComponent(n.x)};
}

KernelWeights kernelWeights(Kernel kernel, int bitsPerSample) {
    const int scale = bitsPerSample == 16 ? 257 : 1;
    switch (kernel) {
        case Kernel::kSobel:
            return {1, 2, 8 * scale};
        case Kernel::kScharr:
            return {3, 10, 32 * scale};
        case Kernel::kCentral:
            break;
    }
    return {0, 1, 2 * scale};
}

unsigned heightAsAlpha(unsigned h, int bitsPerSample, int outputDepth) {
    if (bitsPerSample == outputDepth) return h;
    if (bitsPerSample == 16) return (h * kTop8 + kTop16 / 2) / kTop16;
    return h * 257;
}

int normalMapBitsPerPixel(const NormalOptions& options) {
    return (options.alphaHeight ? 4 : 3) * (options.depth == 16 ? 16 : 8);
}

NormalRowEncoder::NormalRowEncoder(const NormalOptions& options, int bitsPerSample, int width,
                                   GeneratorOptions::Method method, std::uint64_t pictureHeight)
    : options_(options),
      bitsPerSample_(bitsPerSample),
      width_(width),
      bitsPerPixel_(normalMapBitsPerPixel(options)),
      valid_(width >= 1 && (bitsPerSample == 8 || bitsPerSample == 16) && (options.depth == 8 || options.depth == 16)) {
    using Method = GeneratorOptions::Method;
    const bool tableFits = bitsPerSample == 8 && options.kernel == Kernel::kCentral;
    const std::uint64_t pixels = pictureHeight == 0 ? kMinPixelsForTable : pictureHeight * static_cast<unsigned>(width);
    const bool wantTable = method == Method::kTable || method == Method::kPortableTable ||
                           (method == Method::kAuto && pixels >= kMinPixelsForTable);
    if (method == Method::kPortableTable) path_ = Path::kPortableDirect;
    if (valid_ && options.depth == 8 && !(tableFits && wantTable)) fillGentleTable(gentleRadiusFor(pixels));
    if (!valid_ || !tableFits || !wantTable) return;
    // Filled by LazyNormalTable. Without room for it the direct path gives
    // the same bytes.
    if (options.depth == 16) {
        table16_.reset(new (std::nothrow) std::uint64_t[kTableEntries]);
        if (!table16_) return;
    } else {
        table8_.reset(new (std::nothrow) std::uint32_t[kTableEntries]);
        if (!table8_) return;
    }
    lazy_.reset(new (std::nothrow) LazyNormalTable(table8_.get(), table16_.get(), options.bumpiness, options.yDown,
                                                   options.order == NormalOrder::kXyz));
    if (!lazy_) return;
    path_ = method == Method::kPortableTable ? Path::kPortableTable : Path::kVectorTable;
}

NormalRowEncoder::~NormalRowEncoder() = default;

// The reference's steps for every pair of small numerators. Without room
// for the table the direct path does without it.
void NormalRowEncoder::fillGentleTable(int radius) {
    const int span = 2 * radius + 1;
    gentle_.reset(new (std::nothrow) std::uint32_t[static_cast<std::size_t>(span) * span]);
    if (!gentle_) return;
    gentleRadius_ = radius;
    const KernelWeights w = kernelWeights(options_.kernel, bitsPerSample_);
    for (int numeratorY = -radius; numeratorY <= radius; ++numeratorY) {
        for (int numeratorX = -radius; numeratorX <= radius; ++numeratorX) {
            const UnitNormal n = normalFromNumerators(numeratorX, numeratorY, w, options_);
            gentle_[(numeratorY + radius) * span + numeratorX + radius] =
                pack<std::uint32_t>(encodeComponent(n.z), encodeComponent(n.y), encodeComponent(n.x));
        }
    }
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

template <typename Height>
void NormalRowEncoder::encodeRowDirect(const Height* up, const Height* here, const Height* down,
                                       std::uint8_t* out) const {
    const KernelWeights w = kernelWeights(options_.kernel, bitsPerSample_);
    const auto bz = static_cast<float>(options_.bumpiness);
    const DirectConstants k{static_cast<float>(w.divisor),
                            bz,
                            options_.bumpiness * static_cast<double>(bz),
                            options_.yDown ? -1.0f : 1.0f,
                            path_ != Path::kPortableDirect && bzAllowsEstimate(bz),
                            gentle_ ? gentle_.get() + gentleRadius_ * (2 * gentleRadius_ + 1) + gentleRadius_ : nullptr,
                            gentleRadius_,
                            options_.order == NormalOrder::kXyz};
    const Kernel kernel = options_.kernel;
    const bool portable = path_ == Path::kPortableDirect;
    if (options_.depth == 16) {
        if (options_.alphaHeight)
            return directColumnsForKernel<Height, std::uint16_t, 4>(kernel, up, here, down, width_, out, k, portable);
        return directColumnsForKernel<Height, std::uint16_t, 3>(kernel, up, here, down, width_, out, k, portable);
    }
    if (options_.alphaHeight)
        return directColumnsForKernel<Height, std::uint8_t, 4>(kernel, up, here, down, width_, out, k, portable);
    directColumnsForKernel<Height, std::uint8_t, 3>(kernel, up, here, down, width_, out, k, portable);
}

// The interior first, then the border columns: the interior's stores may run
// into the last column.
void NormalRowEncoder::encodeRow(const void* up, const void* here, const void* down, std::uint8_t* out) const {
    if (bitsPerSample_ == 16) {
        const auto* u = static_cast<const std::uint16_t*>(up);
        const auto* h = static_cast<const std::uint16_t*>(here);
        const auto* d = static_cast<const std::uint16_t*>(down);
        encodeRowDirect(u, h, d, out);
        encodeBorderColumns(u, h, d, width_, options_, bitsPerSample_, out);
        return;
    }
    const auto* u = static_cast<const std::uint8_t*>(up);
    const auto* h = static_cast<const std::uint8_t*>(here);
    const auto* d = static_cast<const std::uint8_t*>(down);
    if (path_ == Path::kDirect || path_ == Path::kPortableDirect) {
        encodeRowDirect(u, h, d, out);
    } else if (table16_) {
        encodeRowWithTable<std::uint64_t>(u, h, d, out);
    } else {
        encodeRowWithTable<std::uint32_t>(u, h, d, out);
    }
    encodeBorderColumns(u, h, d, width_, options_, bitsPerSample_, out);
}

namespace {

// Whether the view's samples can serve as dense rows without a copy.
bool denseRows(const HeightView& heights) {
    if (heights.fill != nullptr) return false;
    const std::ptrdiff_t sampleBytes = heights.bitsPerSample / 8;
    if (heights.sampleStride != sampleBytes) return false;
    return sampleBytes == 1 || (reinterpret_cast<std::uintptr_t>(heights.data) % alignof(std::uint16_t) == 0 &&
                                heights.rowStride % static_cast<std::ptrdiff_t>(alignof(std::uint16_t)) == 0);
}

// The rows of heights that encodeRow reads, as dense arrays: the view's own
// rows when they are dense, else copies in a window of three rows.
class HeightRows {
public:
    HeightRows(const HeightView& heights) : heights_(heights), dense_(denseRows(heights)) {
        if (!dense_) window_.resize(3 * static_cast<std::size_t>(heights.width) * (heights.bitsPerSample / 8));
    }

    // Row r in window slot (0..2), valid until that slot is used again.
    const void* row(int r, int slot) {
        const std::uint8_t* source = heights_.data + heights_.rowStride * r;
        if (dense_) return source;
        const std::size_t rowBytes = static_cast<std::size_t>(heights_.width) * (heights_.bitsPerSample / 8);
        std::uint8_t* target = window_.data() + rowBytes * static_cast<unsigned>(slot);
        if (heights_.fill != nullptr) {
            heights_.fill(source, target, heights_.width);
        } else if (heights_.bitsPerSample == 16) {
            extractHeights16(source, heights_.sampleStride, heights_.width, reinterpret_cast<std::uint16_t*>(target));
        } else {
            extractHeights8(source, heights_.sampleStride, heights_.width, target);
        }
        return target;
    }

private:
    const HeightView& heights_;
    bool dense_;
    std::vector<std::uint8_t> window_;  // from operator new: aligned for 16-bit rows
};

bool validView(const HeightView& heights) {
    return heights.data != nullptr && heights.width >= 1 && heights.height >= 1 &&
           (heights.bitsPerSample == 8 || heights.bitsPerSample == 16);
}

}  // namespace

bool generateNormalMap(const HeightView& heights, const NormalOptions& options, Image& normalMap,
                       const GeneratorOptions& generator) {
    if (!validView(heights)) return false;
    const int width = heights.width, height = heights.height;
    const NormalRowEncoder encoder(options, heights.bitsPerSample, width, generator.method,
                                   static_cast<std::uint64_t>(height));
    if (!encoder.valid()) return false;
    if (!normalMap.allocate(width, height, encoder.bitsPerPixel())) return false;
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const unsigned threads = threadsFor(pixels, generator.threads);
    std::atomic<bool> outOfMemory{false};
    parallelFor(static_cast<std::uint64_t>(height), threads, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        try {
            HeightRows rows(heights);
            // A window of three rows that slides down the picture: slots
            // rotate so that each row is copied once.
            int slotUp = 0, slotHere = 1, slotDown = 2;
            const auto first = static_cast<int>(begin);
            const void* up = rows.row(edgeIndex(first - 1, height, options.edges), slotUp);
            const void* here = rows.row(first, slotHere);
            for (int r = first; r < static_cast<int>(end); ++r) {
                const void* down = rows.row(edgeIndex(r + 1, height, options.edges), slotDown);
                encoder.encodeRow(up, here, down, normalMap.row(r));
                up = here;
                here = down;
                const int oldUp = slotUp;
                slotUp = slotHere;
                slotHere = slotDown;
                slotDown = oldUp;
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    });
    if (!outOfMemory) return true;
    normalMap.clear();
    return false;
}

bool generateNormalMapReference(const HeightView& heights, const NormalOptions& options, Image& normalMap) {
    if (!validView(heights) || (options.depth != 8 && options.depth != 16)) return false;
    if (heights.fill != nullptr) {
        // The reference reads single samples: make the rows' heights first.
        const std::size_t rowBytes = static_cast<std::size_t>(heights.width) * (heights.bitsPerSample / 8);
        std::vector<std::uint8_t> plane(rowBytes * static_cast<std::size_t>(heights.height));
        for (int r = 0; r < heights.height; ++r)
            heights.fill(heights.data + heights.rowStride * r, plane.data() + rowBytes * static_cast<unsigned>(r),
                         heights.width);
        HeightView dense = heights;
        dense.data = plane.data();
        dense.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        dense.sampleStride = heights.bitsPerSample / 8;
        dense.fill = nullptr;
        return generateNormalMapReference(dense, options, normalMap);
    }
    const int width = heights.width, height = heights.height;
    if (!normalMap.allocate(width, height, normalMapBitsPerPixel(options))) return false;
    auto h = [&](int r, int c) -> int {
        const std::uint8_t* sample = heights.data + heights.rowStride * r + heights.sampleStride * c;
        if (heights.bitsPerSample == 8) return *sample;
        std::uint16_t value;
        std::memcpy(&value, sample, sizeof value);
        return value;
    };
    const KernelWeights w = kernelWeights(options.kernel, heights.bitsPerSample);
    const int channels = options.alphaHeight ? 4 : 3;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const int left = edgeIndex(c - 1, width, options.edges), right = edgeIndex(c + 1, width, options.edges);
            const int up = edgeIndex(r - 1, height, options.edges), down = edgeIndex(r + 1, height, options.edges);
            const int numeratorX = w.side * (h(up, left) - h(up, right)) + w.middle * (h(r, left) - h(r, right)) +
                                   w.side * (h(down, left) - h(down, right));
            const int numeratorY = w.side * (h(down, left) - h(up, left)) + w.middle * (h(down, c) - h(up, c)) +
                                   w.side * (h(down, right) - h(up, right));
            const UnitNormal n = normalFromNumerators(numeratorX, numeratorY, w, options);
            const unsigned samples[4] = {
                0, 0, 0, heightAsAlpha(static_cast<unsigned>(h(r, c)), heights.bitsPerSample, options.depth)};
            for (int k = 0; k < channels; ++k) {
                unsigned value = samples[k];
                if (k < 3) {
                    const float first = options.order == NormalOrder::kXyz ? n.x : n.z;
                    const float third = options.order == NormalOrder::kXyz ? n.z : n.x;
                    const float component = k == 0 ? first : k == 1 ? n.y : third;
                    value = options.depth == 16 ? encodeComponent16(component) : encodeComponent(component);
                }
                std::uint8_t* pixel = normalMap.row(r) + static_cast<std::size_t>(c) * normalMap.pixelBytes();
                if (options.depth == 16) {
                    const auto sample = static_cast<std::uint16_t>(value);
                    std::memcpy(pixel + 2 * k, &sample, sizeof sample);
                } else {
                    pixel[k] = static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return true;
}

bool generateNormalMap(const Image& heightmap, double bumpiness, Image& normalMap, const GeneratorOptions& options) {
    const HeightView heights{heightmap.pixels.get(),
                             heightmap.width,
                             heightmap.height,
                             static_cast<std::ptrdiff_t>(heightmap.rowBytes()),
                             3,
                             8};
    NormalOptions normal;
    normal.bumpiness = bumpiness;
    return generateNormalMap(heights, normal, normalMap, options);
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
