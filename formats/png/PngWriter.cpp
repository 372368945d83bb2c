#include "formats/png/PngWriter.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/PackedTriple.h"
#include "common/Parallel.h"
#include "formats/png/PngChunks.h"
#include "platform/ForeignCall.h"

namespace bumpnorm {
namespace {

// A band holds about this many bytes of scanlines: large enough that a
// band's fresh start (empty match window, new block headers) costs well under
// a thousandth of the file, small enough that a picture of a few megapixels
// still splits over several threads.
constexpr std::size_t kBandScanlineBytes = std::size_t{2} << 20;
// Pictures with fewer scanline bytes go to libdeflate, larger ones to ISA-L.
// ISA-L's bytes depend on the processor it runs on (its fast paths differ);
// libdeflate's depend only on the scanlines, the level and its version, so a
// small map is the same file on every machine. libdeflate cannot end a band
// on a byte boundary, so it deflates a picture whole, on one thread. On
// normal maps, one thread: a 256 x 256 map deflates in 1.5 ms at level 1
// (zlib's level 1: 2.9 ms, ISA-L's level 2: 0.8 ms), an 8192 x 8192 one in
// 1.5 s (zlib 3.1 s, ISA-L 1.1 s and it splits over the threads).
constexpr std::size_t kIsalFromBytes = std::size_t{1} << 20;
constexpr int kZlibLevel = 1;
// Level 2 is as fast as level 1 on normal maps and 7 to 9 % smaller; level 3
// is slower for 1 to 2 %.
constexpr int kIsalLevel = 2;
// Level 1: twice zlib's level 1 speed; files 10 % smaller on smooth ground,
// 10 % larger on noise. Level 2 is a third slower.
constexpr int kLibdeflateLevel = 1;
// Deflating costs several times what generating does per pixel, so fewer
// pixels repay a thread than the generator's split assumes.
constexpr std::uint64_t kDeflateCostPerPixel = 8;
constexpr int kZlibWindowBits = 15;
constexpr int kZlibMemLevel = 9;
// Both libraries take byte counts as 32-bit values.
constexpr std::size_t kMaxDeflateStep = std::size_t{1} << 30;
// Keeps a band's compressed bytes within one chunk's bounds.
constexpr std::size_t kMaxIdatBytes = std::size_t{1} << 30;
// zlib stream header: deflate with a 32 KiB window; FLEVEL 1 ("fast"), which
// a decoder never needs. (0x78 * 256 + 0x5E) is a multiple of 31.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x5E};

enum PngFilterType : std::uint8_t {
    kFilterNone = 0,
    kFilterSub = 1,
    kFilterUp = 2,
    kFilterAverage = 3,
    kFilterPaeth = 4
};

// The byte layout of one scanline.
struct ScanlineLayout {
    std::size_t pixelBytes;
    std::size_t rowBytes;  // without the filter-type byte
    int channels;
    bool wide;  // 16-bit samples

    ScanlineLayout(std::int32_t width, std::int32_t bitsPerPixel)
        : pixelBytes(static_cast<std::size_t>(bitsPerPixel) / 8),
          rowBytes(static_cast<std::size_t>(width) * pixelBytes),
          channels(bitsPerPixel == 32 || bitsPerPixel == 64 ? 4 : 3),
          wide(bitsPerPixel >= 48) {}
    std::size_t scanlineBytes() const { return rowBytes + 1; }
};

void swapFirstAndThirdScalar(const std::uint8_t* in, std::size_t width, std::uint8_t* out) {
    for (std::size_t i = 0; i < width; ++i, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

#ifdef BUMPNORM_HAS_X86_VECTORS
// Five pixels per 16-byte shuffle. The 16th byte stored is the next pixel's
// first, which the next step or the tail overwrites.
__attribute__((target("ssse3"))) void swapFirstAndThirdSsse3(const std::uint8_t* in, std::size_t width,
                                                             std::uint8_t* out) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t x = 0;
    for (; x + 6 <= width; x += 5) {
        const __m128i triples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(triples, order));
    }
    swapFirstAndThirdScalar(in + 3 * x, width - x, out + 3 * x);
}
#endif

void putBe16(std::uint8_t* p, const std::uint8_t* sample) {
    std::uint16_t v;
    std::memcpy(&v, sample, 2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Record row (z, y, x[, a], native-endian samples) to PNG samples (x, y, z[, a],
// big-endian).
void packRow(const std::uint8_t* in, std::size_t width, const ScanlineLayout& layout, std::uint8_t* out) {
    if (!layout.wide && layout.channels == 3) {
#ifdef BUMPNORM_HAS_X86_VECTORS
        if (hasSsse3()) return swapFirstAndThirdSsse3(in, width, out);
#endif
        return swapFirstAndThirdScalar(in, width, out);
    }
    if (!layout.wide) {
        for (std::size_t i = 0; i < width; ++i, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
        return;
    }
    const std::size_t step = layout.pixelBytes;
    for (std::size_t i = 0; i < width; ++i, in += step, out += step) {
        putBe16(out, in + 4);
        putBe16(out + 2, in + 2);
        putBe16(out + 4, in);
        if (layout.channels == 4) putBe16(out + 6, in + 6);
    }
}

std::uint8_t paethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Filters one row of n bytes against the row above (all zeros for the top
// row); bpp is the distance to the byte of the pixel on the left.
void filterRow(PngFilterType type, const std::uint8_t* cur, const std::uint8_t* up, std::size_t n, std::size_t bpp,
               std::uint8_t* out) {
    const std::size_t head = std::min(bpp, n);
    switch (type) {
        case kFilterNone:
            std::memcpy(out, cur, n);
            return;
        case kFilterSub:
            std::memcpy(out, cur, head);
            for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
            return;
        case kFilterUp:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
            return;
        case kFilterAverage:
            for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - (up[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + up[i]) >> 1));
            return;
        case kFilterPaeth:
            // With no left neighbour the predictor is the byte above.
            for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
            for (std::size_t i = bpp; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - paethPredictor(cur[i - bpp], up[i], up[i - bpp]));
            return;
    }
}

// The sum of the filtered bytes read as signed values' magnitudes.
std::uint64_t magnitudeSum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(bytes[i])));
    return sum;
}

// Writes the filter-type byte and the filtered row to out.
void filterScanline(PngFilter filter, const std::uint8_t* cur, const std::uint8_t* up, const ScanlineLayout& layout,
                    std::uint8_t* trial, std::uint8_t* out) {
    const std::size_t n = layout.rowBytes, bpp = layout.pixelBytes;
    PngFilterType type = kFilterNone;
    switch (filter) {
        case PngFilter::kNone:
            type = kFilterNone;
            break;
        case PngFilter::kSub:
            type = kFilterSub;
            break;
        case PngFilter::kUp:
            type = kFilterUp;
            break;
        case PngFilter::kPaeth:
            type = kFilterPaeth;
            break;
        case PngFilter::kMinimumSum: {
            std::uint64_t best = UINT64_MAX;
            for (PngFilterType candidate : {kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth}) {
                filterRow(candidate, cur, up, n, bpp, trial);
                const std::uint64_t sum = magnitudeSum(trial, n);
                if (sum < best) {
                    best = sum;
                    type = candidate;
                    std::memcpy(out + 1, trial, n);
                }
            }
            out[0] = type;
            return;
        }
    }
    out[0] = type;
    filterRow(type, cur, up, n, bpp, out + 1);
}

// An uninitialised buffer that keeps its memory for the next use.
struct ByteBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
    // Makes room for n bytes; the old contents are lost when it must grow.
    bool allocate(std::size_t n) {
        if (n > capacity) {
            data.reset(new (std::nothrow) std::uint8_t[n]);
            capacity = data ? n : 0;
        }
        size = data ? n : 0;
        return data != nullptr || n == 0;
    }
};

Error libraryFailure(const char* library) {
    return Error::writing(std::string(library) + " failed to compress the picture");
}

// No memory for a band's compressed bytes. Worded and counted as a failure to
// write, as the tool has always reported it ("cannot write 'OUTPUT': ..."):
// the conversion words an ErrorKind::kOutOfMemory failure as one of making
// the normal map instead.
Error compressedBufferMissing() {
    return Error::writing("out of memory for the compressed picture");
}

// A deflater's output: a raw deflate stream into a buffer that grows as
// needed and is kept for the next band.
class Output {
public:
    // Starts over with room for at least n bytes.
    bool reset(std::size_t n) {
        used_ = 0;
        return n <= buffer_.capacity || grow(n);
    }
    std::uint8_t* next() { return buffer_.data.get() + used_; }
    std::size_t room() const { return buffer_.capacity - used_; }
    void advance(std::size_t n) { used_ += n; }
    bool growForMore() { return grow(buffer_.capacity + buffer_.capacity / 2 + 4096); }
    std::size_t used() const { return used_; }
    const std::uint8_t* data() const { return buffer_.data.get(); }

private:
    bool grow(std::size_t n) {
        ByteBuffer bigger;
        if (!bigger.allocate(n)) return false;
        if (used_ != 0) std::memcpy(bigger.data.get(), buffer_.data.get(), used_);
        buffer_ = std::move(bigger);
        return true;
    }
    ByteBuffer buffer_;
    std::size_t used_ = 0;
};

struct DeflateSettings {
    PngDeflater library;
    int level;
    ZlibStrategy strategy;
};

int zlibStrategy(ZlibStrategy strategy) {
    switch (strategy) {
        case ZlibStrategy::kFiltered:
            return Z_FILTERED;
        case ZlibStrategy::kRle:
            return Z_RLE;
        case ZlibStrategy::kDefault:
            break;
    }
    return Z_DEFAULT_STRATEGY;
}

// Deflates in as one raw stream, ended by a sync flush (so that the next
// band's stream may follow it) or, for the last band, by the final block.
// Every band starts a fresh stream with an empty window, so a full flush's
// extra reset would change nothing.
bool deflateWithZlib(const std::uint8_t* in, std::size_t n, bool last, const DeflateSettings& settings, Output& out,
                     Error& error) {
    z_stream z{};
    if (deflateInit2(&z, settings.level, Z_DEFLATED, -kZlibWindowBits, kZlibMemLevel,
                     zlibStrategy(settings.strategy)) != Z_OK) {
        error = libraryFailure("zlib");
        return false;
    }
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    if (!out.reset(deflateBound(&z, n) + 16)) {
        error = compressedBufferMissing();
        return false;
    }
    std::size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < n) {
            const std::size_t step = std::min(kMaxDeflateStep, n - fed);
            z.next_in = const_cast<Bytef*>(in + fed);
            z.avail_in = static_cast<uInt>(step);
            fed += step;
        }
        const bool allFed = fed == n;
        const int flush = !allFed ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        if (out.room() == 0 && !out.growForMore()) {
            error = compressedBufferMissing();
            return false;
        }
        const std::size_t room = std::min(out.room(), kMaxDeflateStep);
        z.next_out = out.next();
        z.avail_out = static_cast<uInt>(room);
        const int result = deflate(&z, flush);
        out.advance(room - z.avail_out);
        if (result == Z_STREAM_ERROR) {
            error = libraryFailure("zlib");
            return false;
        }
        if (!allFed || z.avail_in != 0) continue;
        if (flush == Z_FINISH ? result == Z_STREAM_END : z.avail_out != 0) return true;
    }
}

std::uint32_t isalLevelBufferBytes(int level) {
    switch (level) {
        case 1:
            return ISAL_DEF_LVL1_DEFAULT;
        case 2:
            return ISAL_DEF_LVL2_DEFAULT;
        case 3:
            return ISAL_DEF_LVL3_DEFAULT;
        default:
            return 0;
    }
}

bool deflateWithIsal(const std::uint8_t* in, std::size_t n, bool last, const DeflateSettings& settings, Output& out,
                     ByteBuffer& levelBuffer, Error& error) {
    const int level = std::clamp(settings.level, ISAL_DEF_MIN_LEVEL, ISAL_DEF_MAX_LEVEL);
    if (!levelBuffer.allocate(isalLevelBufferBytes(level)) || !out.reset(n + n / 64 + 4096)) {
        error = compressedBufferMissing();
        return false;
    }
    isal_zstream z{};
    isal_deflate_init(&z);
    z.level = static_cast<std::uint32_t>(level);
    z.level_buf = levelBuffer.data.get();
    z.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size);
    std::size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < n) {
            const std::size_t step = std::min(kMaxDeflateStep, n - fed);
            z.next_in = const_cast<std::uint8_t*>(in + fed);
            z.avail_in = static_cast<std::uint32_t>(step);
            fed += step;
        }
        const bool allFed = fed == n;
        z.end_of_stream = allFed && last ? 1 : 0;
        z.flush = allFed && !last ? SYNC_FLUSH : NO_FLUSH;
        if (out.room() == 0 && !out.growForMore()) {
            error = compressedBufferMissing();
            return false;
        }
        const std::size_t room = std::min(out.room(), kMaxDeflateStep);
        z.next_out = out.next();
        z.avail_out = static_cast<std::uint32_t>(room);
        const int result = platform::callKeepingVectorRegisters(isal_deflate, &z);
        out.advance(room - z.avail_out);
        if (result != COMP_OK) {
            error = libraryFailure("ISA-L");
            return false;
        }
        if (!allFed || z.avail_in != 0) continue;
        if (last ? z.internal_state.state == ZSTATE_END : z.internal_state.state == ZSTATE_NEW_HDR) return true;
    }
}

// The whole of in as one raw stream ending in the final block.
bool deflateWithLibdeflate(const std::uint8_t* in, std::size_t n, const DeflateSettings& settings, Output& out,
                           libdeflate_compressor*& compressor, int& compressorLevel, Error& error) {
    const int level = std::clamp(settings.level, 0, 12);
    if (compressor == nullptr || compressorLevel != level) {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
        compressor = libdeflate_alloc_compressor(level);
        compressorLevel = level;
        if (compressor == nullptr) {
            error = compressedBufferMissing();
            return false;
        }
    }
    if (!out.reset(libdeflate_deflate_compress_bound(compressor, n))) {
        error = compressedBufferMissing();
        return false;
    }
    const std::size_t written = libdeflate_deflate_compress(compressor, in, n, out.next(), out.room());
    if (written == 0) {
        error = libraryFailure("libdeflate");
        return false;
    }
    out.advance(written);
    return true;
}

std::uint32_t adler32Of(const std::uint8_t* data, std::size_t n) {
    return platform::callKeepingVectorRegisters(isal_adler32, 1u, data, n);
}

}  // namespace

struct PngBandWorkspace::Buffers {
    ByteBuffer scanlines, previous, current, trial, isalLevel;
    Output output;
    // libdeflate's compressor for one level, kept from band to band.
    libdeflate_compressor* compressor = nullptr;
    int compressorLevel = -1;
    ~Buffers() {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
    }
};

PngBandWorkspace::PngBandWorkspace() : buffers_(std::make_unique<Buffers>()) {}
PngBandWorkspace::~PngBandWorkspace() = default;

// One band's share of the stream: its raw deflate bytes, cut into IDAT-sized
// pieces with the CRC of each, and the Adler-32 of its scanlines.
struct PngBandEncoder::Band {
    std::vector<std::uint8_t> compressed;
    std::vector<std::size_t> pieceEnds;
    std::vector<std::uint32_t> pieceCrcs;
    std::uint32_t adler = 1;
    std::size_t scanlineBytes = 0;
};

PngBandEncoder::PngBandEncoder(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel,
                               const PngWriteOptions& options)
    : width_(width), height_(height), bitsPerPixel_(bitsPerPixel), options_(options) {
    const std::size_t scanline = ScanlineLayout(width, bitsPerPixel).scanlineBytes();
    const std::size_t byBytes = std::max<std::size_t>(1, (kBandScanlineBytes + scanline - 1) / scanline);
    bandRows_ =
        options.bandRows > 0 ? options.bandRows : static_cast<std::int32_t>(std::min<std::size_t>(byBytes, INT32_MAX));
    const std::size_t count = height <= 0 ? 0 : (static_cast<std::size_t>(height) + bandRows_ - 1) / bandRows_;
    bands_.resize(count);
    if (options_.deflater == PngDeflater::kAuto)
        options_.deflater = scanline * static_cast<std::size_t>(std::max(height, 0)) >= kIsalFromBytes
                                ? PngDeflater::kIsal
                            : bands_.size() > 1 ? PngDeflater::kZlib  // bands asked for: zlib can end each one
                                                : PngDeflater::kLibdeflate;
    if (options_.level < 0)
        options_.level = options_.deflater == PngDeflater::kIsal         ? kIsalLevel
                         : options_.deflater == PngDeflater::kLibdeflate ? kLibdeflateLevel
                                                                         : kZlibLevel;
    if (options_.deflater == PngDeflater::kLibdeflate && height > 0) {
        bandRows_ = height;
        bands_.resize(1);
    }
}

PngBandEncoder::~PngBandEncoder() = default;

std::int32_t PngBandEncoder::rowsIn(std::size_t band) const {
    return std::min(bandRows_, height_ - firstRowOf(band));
}

bool PngBandEncoder::encodeBand(std::size_t band, const std::uint8_t* above, const std::uint8_t* rows,
                                std::size_t stride, PngBandWorkspace& workspace, Error& error) {
    PngBandWorkspace::Buffers& buffers = *workspace.buffers_;
    const ScanlineLayout layout(width_, bitsPerPixel_);
    const std::size_t rowCount = static_cast<std::size_t>(rowsIn(band));
    const std::size_t width = static_cast<std::size_t>(width_);
    auto outOfMemory = [&] {
        error = Error::outOfMemory(width_, height_);
        return false;
    };
    ByteBuffer &scanlines = buffers.scanlines, &previous = buffers.previous, &current = buffers.current;
    if (!scanlines.allocate(rowCount * layout.scanlineBytes()) || !previous.allocate(layout.rowBytes) ||
        !current.allocate(layout.rowBytes) || !buffers.trial.allocate(layout.rowBytes))
        return outOfMemory();
    if (options_.filter == PngFilter::kNone) {
        // Nothing to compare against: pack straight into the scanlines.
        for (std::size_t r = 0; r < rowCount; ++r) {
            std::uint8_t* out = scanlines.data.get() + r * layout.scanlineBytes();
            out[0] = kFilterNone;
            packRow(rows + r * stride, width, layout, out + 1);
        }
    } else {
        if (band == 0)
            std::memset(previous.data.get(), 0, layout.rowBytes);
        else
            packRow(above, width, layout, previous.data.get());
        for (std::size_t r = 0; r < rowCount; ++r) {
            packRow(rows + r * stride, width, layout, current.data.get());
            filterScanline(options_.filter, current.data.get(), previous.data.get(), layout, buffers.trial.data.get(),
                           scanlines.data.get() + r * layout.scanlineBytes());
            std::swap(previous, current);
        }
    }

    const bool last = band + 1 == bands_.size();
    const DeflateSettings settings{options_.deflater, options_.level, options_.strategy};
    Output& out = buffers.output;
    bool deflated = false;
    switch (settings.library) {
        case PngDeflater::kIsal:
            deflated =
                deflateWithIsal(scanlines.data.get(), scanlines.size, last, settings, out, buffers.isalLevel, error);
            break;
        case PngDeflater::kLibdeflate:
            deflated = deflateWithLibdeflate(scanlines.data.get(), scanlines.size, settings, out, buffers.compressor,
                                             buffers.compressorLevel, error);
            break;
        default:
            deflated = deflateWithZlib(scanlines.data.get(), scanlines.size, last, settings, out, error);
            break;
    }
    if (!deflated) return false;

    auto result = std::make_unique<Band>();
    try {
        result->compressed.assign(out.data(), out.data() + out.used());
        for (std::size_t begin = 0; begin < out.used(); begin += kMaxIdatBytes) {
            const std::size_t end = std::min(out.used(), begin + kMaxIdatBytes);
            result->pieceEnds.push_back(end);
            result->pieceCrcs.push_back(chunkCrc(0, out.data() + begin, end - begin));
        }
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
    result->adler = adler32Of(scanlines.data.get(), scanlines.size);
    result->scanlineBytes = scanlines.size;
    bands_[band] = std::move(result);
    return true;
}

bool PngBandEncoder::finish(ByteSink& sink, Error& error) const {
    PngIhdr ihdr;
    ihdr.width = static_cast<std::uint32_t>(width_);
    ihdr.height = static_cast<std::uint32_t>(height_);
    ihdr.bitDepth = bitsPerPixel_ >= 48 ? 16 : 8;
    ihdr.colourType = bitsPerPixel_ == 32 || bitsPerPixel_ == 64 ? kPngColourTypeRgba : kPngColourTypeRgb;
    const auto ihdrData = ihdrBytes(ihdr);
    const ConstBytes signature{kPngFileSignature.data(), kPngFileSignature.size()};
    const ConstBytes ihdrPiece{ihdrData.data(), ihdrData.size()};
    if (!sink.write(&signature, 1, error) || !writeChunk(sink, "IHDR", &ihdrPiece, 1, error)) return false;

    std::uint32_t adler = adler32(0, nullptr, 0);
    for (const auto& band : bands_) {
        if (!band) {
            error = Error::writing("PNG band missing");
            return false;
        }
        adler =
            static_cast<std::uint32_t>(adler32_combine(adler, band->adler, static_cast<z_off_t>(band->scanlineBytes)));
    }
    std::uint8_t trailer[4];
    putBe32(trailer, adler);

    for (std::size_t b = 0; b < bands_.size(); ++b) {
        const Band& band = *bands_[b];
        std::size_t begin = 0;
        for (std::size_t p = 0; p < band.pieceEnds.size(); ++p) {
            const bool first = b == 0 && p == 0, last = b + 1 == bands_.size() && p + 1 == band.pieceEnds.size();
            ConstBytes pieces[3];
            std::size_t count = 0;
            std::uint32_t crc = 0;
            const std::size_t size = band.pieceEnds[p] - begin;
            if (first) {
                pieces[count++] = {kZlibHeader, sizeof kZlibHeader};
                crc = chunkCrc(0, kZlibHeader, sizeof kZlibHeader);
            }
            pieces[count++] = {band.compressed.data() + begin, size};
            crc = combineChunkCrc(crc, band.pieceCrcs[p], size);
            if (last) {
                pieces[count++] = {trailer, sizeof trailer};
                crc = chunkCrc(crc, trailer, sizeof trailer);
            }
            if (!writeChunkWithCrc(sink, "IDAT", pieces, count, crc, error)) return false;
            begin = band.pieceEnds[p];
        }
    }
    return writeChunk(sink, "IEND", nullptr, 0, error);
}

bool writePng(const Image& normalMap, ByteSink& sink, const PngWriteOptions& options, Error& error) {
    if (normalMap.empty() || normalMap.width < 1 || normalMap.height < 1 ||
        !Image::validBitsPerPixel(normalMap.bitsPerPixel)) {
        error = {ErrorCode::kBadArgument, "no picture to write as PNG"};
        return false;
    }
    PngBandEncoder encoder(normalMap.width, normalMap.height, normalMap.bitsPerPixel, options);
    const std::size_t bands = encoder.bandCount();
    const unsigned threads = threadsFor(
        static_cast<std::uint64_t>(normalMap.width) * normalMap.height * kDeflateCostPerPixel, options.threads);
    std::vector<Error> errors(bands);
    std::vector<char> failed(bands, 0);
    // Bands differ in cost (noise deflates slower than flat ground), so each
    // thread takes the next band when it is free.
    std::atomic<std::size_t> next{0};
    parallelFor(threads, threads, [&](unsigned, std::uint64_t, std::uint64_t) {
        PngBandWorkspace workspace;
        for (std::size_t b = next++; b < bands; b = next++) {
            const std::int32_t first = encoder.firstRowOf(b);
            const std::uint8_t* above = first > 0 ? normalMap.row(first - 1) : nullptr;
            if (!encoder.encodeBand(b, above, normalMap.row(first), normalMap.rowBytes(), workspace, errors[b]))
                failed[b] = 1;
        }
    });
    for (std::size_t b = 0; b < bands; ++b)
        if (failed[b]) {
            error = errors[b];
            return false;
        }
    return encoder.finish(sink, error);
}

std::vector<std::uint8_t> encodePng(const Image& normalMap, const PngWriteOptions& options) {
    std::vector<std::uint8_t> bytes;
    VectorSink sink(bytes);
    Error error;
    if (!writePng(normalMap, sink, options, error)) bytes.clear();
    return bytes;
}

}  // namespace bumpnorm
