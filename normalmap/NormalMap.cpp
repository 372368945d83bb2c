#include "normalmap/NormalMap.h"

#include "common/PackedTriple.h"
#include "common/Parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace bumpnorm {
namespace {

constexpr int kMaxDifference = kMaxHeightDifference;
constexpr int kDifferenceSpan = kNormalTableSpan;
constexpr std::size_t kTableEntries = std::size_t{kDifferenceSpan} * kDifferenceSpan;
// The table costs less to build than computing this many pixels directly.
constexpr std::uint64_t kMinPixelsForTable = kTableEntries;

// The bytes of one pixel packed as z | y << 8 | x << 16, for table storage.
std::uint32_t pack(const EncodedNormal& n) {
    return static_cast<std::uint32_t>(n[0]) | (static_cast<std::uint32_t>(n[1]) << 8) |
           (static_cast<std::uint32_t>(n[2]) << 16);
}

// The table entry for zero differences, so that entries are indexed by
// signed differences.
template <typename Entry>
Entry* tableCentre(Entry* table) {
    return table + kMaxDifference * kDifferenceSpan + kMaxDifference;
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
    explicit TableEncoder(const std::uint32_t* table) : centre_(tableCentre(table)) {}
    std::uint32_t operator()(int leftMinusRight, int downMinusUp) const {
        return centre_[downMinusUp * kDifferenceSpan + leftMinusRight];
    }
    const std::uint32_t* centre() const { return centre_; }

private:
    const std::uint32_t* centre_;
};

// The same lookups, with the table offsets of eight pixels at a time computed
// in vector registers where the processor has them.
class VectorTableEncoder : public TableEncoder {
public:
    using TableEncoder::TableEncoder;
};

// The encoded components of one row of the table's magnitudes: downMinusUp
// is dy and leftMinusRight runs over 0..255.
struct MagnitudeRow {
    static constexpr int kMagnitudes = kMaxDifference + 1;
    std::uint8_t xPlus[kMagnitudes], xMinus[kMagnitudes], yPlus[kMagnitudes], yMinus[kMagnitudes], z[kMagnitudes];
};

// unitNormal and encodeComponent for a row of magnitudes, in plain loops over
// arrays that the compiler can vectorize. The steps are unitNormal's but for
// the three quotients, taken in single precision: the single-precision
// quotient of two floats is correctly rounded, and so is a double quotient
// rounded to single, because double carries more than twice single's
// precision plus two bits; the two are the same number.
__attribute__((always_inline)) inline void encodeMagnitudesInline(int dy, double bumpiness, MagnitudeRow& row) {
    constexpr int kMagnitudes = MagnitudeRow::kMagnitudes;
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
        row.xPlus[dx] = encodeComponent(x[dx]);
        row.xMinus[dx] = encodeComponent(-x[dx]);
        row.yPlus[dx] = encodeComponent(y[dx]);
        row.yMinus[dx] = encodeComponent(-y[dx]);
        row.z[dx] = encodeComponent(z[dx]);
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
__attribute__((target("avx2"))) void encodeMagnitudesAvx2(int dy, double bumpiness, MagnitudeRow& row) {
    encodeMagnitudesInline(dy, bumpiness, row);
}
#endif

void encodeMagnitudes(int dy, double bumpiness, MagnitudeRow& row) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (hasAvx2()) return encodeMagnitudesAvx2(dy, bumpiness, row);
#endif
    encodeMagnitudesInline(dy, bumpiness, row);
}

// Fills the table rows of downMinusUp = dy and -dy. Flipping the sign of a
// height difference flips the sign of that slope and leaves the length alone,
// and rounding is symmetric about zero, so the four sign variants of each
// pair of magnitudes share one square root and three divisions.
void fillTableRows(std::uint32_t* centre, int dy, double bumpiness) {
    MagnitudeRow row;
    encodeMagnitudes(dy, bumpiness, row);
    std::uint32_t* below = centre + dy * kDifferenceSpan;  // height rising downwards
    std::uint32_t* above = centre - dy * kDifferenceSpan;
    for (int dx = 0; dx < MagnitudeRow::kMagnitudes; ++dx) {
        below[dx] = pack({row.z[dx], row.yPlus[dx], row.xPlus[dx]});
        below[-dx] = pack({row.z[dx], row.yPlus[dx], row.xMinus[dx]});
        above[dx] = pack({row.z[dx], row.yMinus[dx], row.xPlus[dx]});
        above[-dx] = pack({row.z[dx], row.yMinus[dx], row.xMinus[dx]});
    }
}

// The table's rows are filled the first time a row of the picture needs
// them, from the smallest magnitude of downMinusUp up: smooth heightmaps
// never need most of them, and rows never filled cost neither arithmetic nor
// fresh memory. Any thread may ask; a row is read only after it is published.
class LazyNormalTable {
public:
    LazyNormalTable(std::uint32_t* table, double bumpiness) : centre_(tableCentre(table)), bumpiness_(bumpiness) {}

    // Makes every entry with |downMinusUp| <= magnitude ready to read.
    void need(int magnitude) {
        if (magnitude < filled_.load(std::memory_order_acquire)) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        int filled = filled_.load(std::memory_order_relaxed);
        for (; filled <= magnitude; ++filled) fillTableRows(centre_, filled, bumpiness_);
        filled_.store(filled, std::memory_order_release);
    }

private:
    std::uint32_t* centre_;
    double bumpiness_;
    std::mutex mutex_;
    std::atomic<int> filled_{0};  // magnitudes 0 .. filled_ - 1 are ready
};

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

// The heights of one row (the first byte of each triple), densely, so the
// row loops read three short arrays instead of three strided rows.
void extractHeightsScalar(const std::uint8_t* row, int from, int width, std::uint8_t* heights) {
    for (int c = from; c < width; ++c) heights[c] = row[3 * c];
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Sixteen heights from three 16-byte loads, one shuffle each.
__attribute__((target("ssse3"))) void extractHeightsSsse3(const std::uint8_t* row, int width, std::uint8_t* heights) {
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
    extractHeightsScalar(row, c, width, heights);
}
#endif

void extractHeights(const std::uint8_t* row, int width, std::uint8_t* heights) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    if (hasSsse3()) return extractHeightsSsse3(row, width, heights);
#endif
    extractHeightsScalar(row, 0, width, heights);
}

// The interior columns from `from` up to (not including) `to`. Pixels are
// stored as 4 bytes at once; the extra byte is the next pixel's first,
// written after it.
template <typename Encoder>
void encodeColumns(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int from, int to,
                   std::uint8_t* out, const Encoder& encoder) {
    // A local copy, so the compiler knows the byte stores cannot change it.
    const Encoder encode = encoder;
    for (int c = from; c < to; ++c) {
        storeTripleOverNext(out + 3 * c, encode(here[c - 1] - here[c + 1], down[c] - up[c]));
    }
}

// The first interior column the vector step has not done.
template <typename Encoder>
int encodeColumnsVectorized(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*,
                            const Encoder&) {
    return 1;
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Eight heights as 16-bit numbers.
inline __m128i widen(const std::uint8_t* heights) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(heights)), _mm_setzero_si128());
}

// Eight pixels per step: the differences and table offsets in vector
// registers, then one lookup and one 4-byte store per pixel. (Vector
// gathers were slower than these plain loads.) A step reads up to here[c + 8]
// and its last store runs one byte into pixel c + 8, so it needs that pixel
// to be an interior one, written afterwards.
int vectorColumns(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int width,
                  std::uint8_t* out, const std::uint32_t* centre) {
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
        for (int k = 0; k < 8; ++k) storeTripleOverNext(out + 3 * (c + k), centre[offsets[k]]);
    }
    return c;
}
#endif

int encodeColumnsVectorized(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int width,
                            std::uint8_t* out, const VectorTableEncoder& encode) {
#ifdef BUMPNORM_HAS_X86_VECTORS
    return vectorColumns(up, here, down, width, out, encode.centre());
#else
    (void)up, (void)here, (void)down, (void)width, (void)out, (void)encode;
    return 1;
#endif
}

// One output row. The wrapped first and last columns are handled apart so the
// loops over the interior have no edge tests.
template <typename Encoder>
void encodeRow(const std::uint8_t* up, const std::uint8_t* here, const std::uint8_t* down, int width, std::uint8_t* out,
               const Encoder& encode) {
    const int last = width - 1;
    const int scalarFrom = encodeColumnsVectorized(up, here, down, width, out, encode);
    encodeColumns(up, here, down, scalarFrom, last, out, encode);
    auto normalAt = [&](int column, int left, int right) {
        return encode(here[left] - here[right], down[column] - up[column]);
    };
    storeTriple(out, normalAt(0, last, std::min(1, last)));
    if (last > 0) storeTriple(out + 3 * last, normalAt(last, last - 1, 0));
}

// prepareRow(up, down) runs before each row is encoded.
template <typename Encoder, typename PrepareRow>
void encodeRows(const Image& heightmap, Image& normalMap, const Encoder& encode, const PrepareRow& prepareRow,
                unsigned threads) {
    const int width = heightmap.width, height = heightmap.height;
    parallelFor(static_cast<std::uint64_t>(height), threads, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        // A window of three rows of heights that slides down the picture.
        std::vector<std::uint8_t> window(3 * static_cast<std::size_t>(width));
        std::uint8_t* up = window.data();
        std::uint8_t* here = up + width;
        std::uint8_t* down = here + width;
        const auto first = static_cast<int>(begin);
        extractHeights(heightmap.row(wrapIndex(first - 1, height)), width, up);
        extractHeights(heightmap.row(first), width, here);
        for (int r = first; r < static_cast<int>(end); ++r) {
            extractHeights(heightmap.row(wrapIndex(r + 1, height)), width, down);
            prepareRow(up, down);
            encodeRow(up, here, down, width, normalMap.row(r), encode);
            std::uint8_t* oldUp = up;
            up = here;
            here = down;
            down = oldUp;
        }
    });
}

}  // namespace

std::unique_ptr<std::uint32_t[]> buildNormalTable(double bumpiness, unsigned threads) {
    std::unique_ptr<std::uint32_t[]> table(new (std::nothrow) std::uint32_t[kTableEntries]);
    if (!table) return table;
    std::uint32_t* centre = tableCentre(table.get());
    parallelFor(kMaxDifference + 1, threads, [&](unsigned, std::uint64_t begin, std::uint64_t end) {
        for (auto dy = static_cast<int>(begin); dy < static_cast<int>(end); ++dy) fillTableRows(centre, dy, bumpiness);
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

// Each step rounds to single precision; the arithmetic inside a step is done
// in double precision. Division by a zero length gives not-a-number, which
// encodes as 0.
UnitNormal unitNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    const auto gx = static_cast<float>(leftMinusRight / 2.0);
    const auto gy = static_cast<float>(downMinusUp / 2.0);
    const auto bz = static_cast<float>(bumpiness);
    const double sum =
        bumpiness * static_cast<double>(bz) + static_cast<double>(gy) * gy + static_cast<double>(gx) * gx;
    const auto len = static_cast<float>(std::sqrt(sum));
    const auto nx = static_cast<float>(static_cast<double>(gx) / len);
    const auto ny = static_cast<float>(static_cast<double>(gy) / len);
    const auto nz = static_cast<float>(static_cast<double>(bz) / len);
    return {nx, ny, nz};
}

EncodedNormal encodeNormal(int leftMinusRight, int downMinusUp, double bumpiness) {
    const UnitNormal n = unitNormal(leftMinusRight, downMinusUp, bumpiness);
    return {encodeComponent(n.z), encodeComponent(n.y), encodeComponent(n.x)};
}

bool generateNormalMap(const Image& heightmap, double bumpiness, Image& normalMap, const GeneratorOptions& options) {
    if (!normalMap.allocate(heightmap.width, heightmap.height)) return false;
    const auto pixels = static_cast<std::uint64_t>(heightmap.width) * static_cast<std::uint64_t>(heightmap.height);
    const unsigned threads = threadsFor(pixels, options.threads);
    const bool useTable = options.method == GeneratorOptions::Method::kTable ||
                          options.method == GeneratorOptions::Method::kPortableTable ||
                          (options.method == GeneratorOptions::Method::kAuto && pixels >= kMinPixelsForTable);
    if (useTable) {
        // Filled by LazyNormalTable.
        const std::unique_ptr<std::uint32_t[]> table(new (std::nothrow) std::uint32_t[kTableEntries]);
        if (table) {
            LazyNormalTable lazy(table.get(), bumpiness);
            const int width = heightmap.width;
            auto fillNeededRows = [&](const std::uint8_t* up, const std::uint8_t* down) {
                lazy.need(largestDifference(up, down, width));
            };
            if (options.method != GeneratorOptions::Method::kPortableTable) {
                encodeRows(heightmap, normalMap, VectorTableEncoder(table.get()), fillNeededRows, threads);
            } else {
                encodeRows(heightmap, normalMap, TableEncoder(table.get()), fillNeededRows, threads);
            }
            return true;
        }
        // Without room for the table the direct path gives the same bytes.
    }
    encodeRows(
        heightmap, normalMap, DirectEncoder(bumpiness), [](const std::uint8_t*, const std::uint8_t*) {}, threads);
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
