// The direct path: the arithmetic for every pixel, in vector registers where
// the processor has them.

#include "normalmap/GeneratorShared.h"
#include "normalmap/NormalMap.h"

#include "common/PackedTriple.h"
#include "common/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace bumpnorm {
using namespace generator;
namespace {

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
void directColumnsForKernel(SlopeKernel kernel, const Height* up, const Height* here, const Height* down, int width,
                            std::uint8_t* out, const DirectConstants& k, bool portable) {
    switch (kernel) {
        case SlopeKernel::kCentral:
            return directColumns<0, 1, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
        case SlopeKernel::kSobel:
            return directColumns<1, 2, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
        case SlopeKernel::kScharr:
            return directColumns<3, 10, Height, Sample, kChannels>(up, here, down, width, out, k, portable);
    }
}

// The unit vectors of interior columns from .. width - 2, a block at a time:
// blockNormals' steps without the encoding.
template <int kSide, int kMiddle, typename Height>
__attribute__((always_inline)) inline void unitColumnsInline(const Height* up, const Height* here,
                                                             const Height* down, int width, UnitNormal* out,
                                                             const DirectConstants& k) {
    alignas(32) float gx[kBlock], gy[kBlock];
    alignas(32) float nx[kBlock], ny[kBlock], nz[kBlock];
    const int last = width - 1;
    for (int c = 1; c < last; c += kBlock) {
        const int n = std::min(kBlock, last - c);
        blockSlopes<kSide, kMiddle>(up + c, here + c, down + c, n, k.divisor, gx, gy);
        for (int i = 0; i < n; ++i) {
            const double sum = k.zTerm + static_cast<double>(gy[i]) * gy[i] + static_cast<double>(gx[i]) * gx[i];
            const auto len = static_cast<float>(std::sqrt(sum));
            nx[i] = gx[i] / len;
            ny[i] = gy[i] / len * k.ySign;
            nz[i] = k.bz / len;
        }
        for (int i = 0; i < n; ++i) out[c + i] = UnitNormal{nx[i], ny[i], nz[i]};
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
template <int kSide, int kMiddle, typename Height>
__attribute__((target("avx2"))) void unitColumnsAvx2(const Height* up, const Height* here, const Height* down,
                                                     int width, UnitNormal* out, const DirectConstants& k) {
    unitColumnsInline<kSide, kMiddle>(up, here, down, width, out, k);
}
#endif

template <int kSide, int kMiddle, typename Height>
void unitColumns(const Height* up, const Height* here, const Height* down, int width, UnitNormal* out,
                 const DirectConstants& k) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (hasAvx2()) return unitColumnsAvx2<kSide, kMiddle>(up, here, down, width, out, k);
#endif
    unitColumnsInline<kSide, kMiddle>(up, here, down, width, out, k);
}

// One border pixel's unit vector, the plain way.
template <typename Height>
UnitNormal borderUnitNormal(const Height* up, const Height* here, const Height* down, int left, int c, int right,
                            const KernelWeights& w, const NormalOptions& options) {
    auto h = [](const Height* row, int column) { return static_cast<int>(row[column]); };
    const int numeratorX = w.side * (h(up, left) - h(up, right)) + w.middle * (h(here, left) - h(here, right)) +
                           w.side * (h(down, left) - h(down, right));
    const int numeratorY = w.side * (h(down, left) - h(up, left)) + w.middle * (h(down, c) - h(up, c)) +
                           w.side * (h(down, right) - h(up, right));
    return normalFromNumerators(numeratorX, numeratorY, w, options);
}

}  // namespace

namespace generator {

int gentleRadiusFor(std::uint64_t pixels) {
    return pixels >= kMinPixelsForLargeGentle ? kLargeGentleRadius : kSmallGentleRadius;
}

}  // namespace generator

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
                            options_.order == SampleOrder::kXyz};
    const SlopeKernel kernel = options_.kernel;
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

template <typename Height>
void NormalRowEncoder::unitNormalRowOf(const Height* up, const Height* here, const Height* down,
                                       UnitNormal* out) const {
    const KernelWeights w = kernelWeights(options_.kernel, bitsPerSample_);
    const auto bz = static_cast<float>(options_.bumpiness);
    const DirectConstants k{static_cast<float>(w.divisor),
                            bz,
                            options_.bumpiness * static_cast<double>(bz),
                            options_.yDown ? -1.0f : 1.0f,
                            false,
                            nullptr,
                            0,
                            false};
    switch (options_.kernel) {
        case SlopeKernel::kCentral:
            unitColumns<0, 1>(up, here, down, width_, out, k);
            break;
        case SlopeKernel::kSobel:
            unitColumns<1, 2>(up, here, down, width_, out, k);
            break;
        case SlopeKernel::kScharr:
            unitColumns<3, 10>(up, here, down, width_, out, k);
            break;
    }
    const int last = width_ - 1;
    const bool wrap = options_.edges == EdgeMode::kWrap;
    out[0] = borderUnitNormal(up, here, down, wrap ? last : 0, 0, std::min(1, last), w, options_);
    if (last > 0) out[last] = borderUnitNormal(up, here, down, last - 1, last, wrap ? 0 : last, w, options_);
}

void NormalRowEncoder::unitNormalRow(const void* up, const void* here, const void* down, UnitNormal* out) const {
    if (bitsPerSample_ == 16) {
        unitNormalRowOf(static_cast<const std::uint16_t*>(up), static_cast<const std::uint16_t*>(here),
                        static_cast<const std::uint16_t*>(down), out);
    } else {
        unitNormalRowOf(static_cast<const std::uint8_t*>(up), static_cast<const std::uint8_t*>(here),
                        static_cast<const std::uint8_t*>(down), out);
    }
}

template void NormalRowEncoder::encodeRowDirect<std::uint8_t>(const std::uint8_t*, const std::uint8_t*,
                                                              const std::uint8_t*, std::uint8_t*) const;
template void NormalRowEncoder::encodeRowDirect<std::uint16_t>(const std::uint16_t*, const std::uint16_t*,
                                                               const std::uint16_t*, std::uint8_t*) const;

}  // namespace bumpnorm
