#pragma once

// Writes normal-map records as PNG files: RGB or RGBA, 8 or 16 bits, red = x,
// green = y, blue = z (the values that the BMP writer's pixels show).
//
// The scanlines are filtered and deflated in bands of whole rows, each band
// on its own as a raw deflate stream that ends on a byte boundary, so that
// the bands join into one zlib stream. Bands are fixed by rows, never by
// threads: the file is the same bytes for every thread count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/FileIo.h"
#include "common/Image.h"

namespace bumpnorm {

// The filter type of every scanline, or a choice per row.
enum class PngFilter {
    kNone,
    kSub,
    kUp,
    kPaeth,
    kMinimumSum,  // per row, the filter whose bytes have the least sum of magnitudes
};

enum class PngDeflater {
    // By the picture's size: large ones ISA-L; small ones libdeflate, or
    // zlib when bandRows splits them.
    kAuto,
    kZlib,
    kIsal,
    // Whole pictures only: libdeflate cannot end a stream's part on a byte
    // boundary for the next band, so a picture it deflates is one band.
    kLibdeflate,
};

// zlib's match strategies (unused by ISA-L and libdeflate).
enum class ZlibStrategy { kDefault, kFiltered, kRle };

struct PngWriteOptions {
    // 0: as many threads as the picture's size repays. The bytes never
    // depend on the count.
    unsigned threads = 0;
    // Normal maps deflate best unfiltered: their noise defeats the
    // predictors, and the filtered bytes lose the repeats that deflate finds.
    PngFilter filter = PngFilter::kNone;
    PngDeflater deflater = PngDeflater::kAuto;
    // The library's own compression level; -1 for this writer's choice.
    int level = -1;
    ZlibStrategy strategy = ZlibStrategy::kDefault;
    // Rows per band; 0 for this writer's choice by the scanline size.
    std::int32_t bandRows = 0;
};

// Scratch memory that one thread reuses from band to band.
class PngBandWorkspace {
public:
    PngBandWorkspace();
    ~PngBandWorkspace();
    PngBandWorkspace(const PngBandWorkspace&) = delete;
    PngBandWorkspace& operator=(const PngBandWorkspace&) = delete;

private:
    friend class PngBandEncoder;
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
};

// Filters and deflates a picture band by band, in any order and on any
// threads, then writes the file with the bands in order. A streaming writer
// may encode the band that holds the first row last.
class PngBandEncoder {
public:
    // For a picture of width x height pixels in a record of bitsPerPixel
    // (24, 32, 48 or 64).
    PngBandEncoder(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, const PngWriteOptions& options);
    ~PngBandEncoder();
    PngBandEncoder(const PngBandEncoder&) = delete;
    PngBandEncoder& operator=(const PngBandEncoder&) = delete;

    std::size_t bandCount() const { return bands_.size(); }
    std::int32_t bandRows() const { return bandRows_; }
    std::int32_t firstRowOf(std::size_t band) const { return static_cast<std::int32_t>(band) * bandRows_; }
    std::int32_t rowsIn(std::size_t band) const;

    // Encodes band `band` from its record rows: the first at `rows`, the
    // next `stride` bytes on, and so on; `above` is the record row just
    // above the band (ignored for band 0). Calls for different bands may run
    // at the same time, each with its own workspace. False when memory runs
    // out or the library fails.
    bool encodeBand(std::size_t band, const std::uint8_t* above, const std::uint8_t* rows, std::size_t stride,
                    PngBandWorkspace& workspace, Error& error);

    // Writes the whole file; every band must have been encoded.
    bool finish(ByteSink& sink, Error& error) const;

private:
    struct Band;
    std::int32_t width_, height_, bitsPerPixel_;
    PngWriteOptions options_;
    std::int32_t bandRows_;
    std::vector<std::unique_ptr<Band>> bands_;
};

// Writes a normal-map record (samples z, y, x and maybe alpha) as a PNG file.
bool writePng(const Image& normalMap, ByteSink& sink, const PngWriteOptions& options, Error& error);

// The same file, in memory; empty on failure.
std::vector<std::uint8_t> encodePng(const Image& normalMap, const PngWriteOptions& options = {});

}  // namespace bumpnorm
