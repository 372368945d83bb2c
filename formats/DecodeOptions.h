#pragma once

// What a reader is told besides the bytes: the size limits, the threads,
// whether to keep alpha, and what the file's name or the caller says that
// the bytes cannot tell: a RAW file's layout, a TGA file.

#include <cstdint>
#include <limits>

#include "common/Error.h"

namespace bumpnorm {

// How a headerless terrain RAW file is laid out: 16-bit samples, one per
// pixel, top row first.
struct RawLayout {
    // Read the input as RAW whatever its bytes.
    bool enabled = false;
    // 0 x 0: a square picture whose side the file's size gives.
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool bigEndian = false;
};

// Whether a width x height picture may be read; false with error set if not.
using SizeGate = bool (*)(std::uint64_t width, std::uint64_t height, Error& error);

// What every reader takes, whatever the format.
struct DecodeOptions {
    // Pictures with more pixels are refused before anything is allocated.
    std::uint64_t maxPixels = std::numeric_limits<std::uint64_t>::max();
    // A bound of the caller's on the picture's size (an output format's),
    // asked with the header's width and height before anything of the
    // picture's size is allocated: false, with error set, refuses the
    // picture. Null: any picture that memory allows (each side below 2^31).
    SizeGate acceptSize = nullptr;
    // 0: as many threads as the picture's size repays. The result never
    // depends on the count.
    unsigned threads = 0;
    // Keep the picture's alpha as a fourth sample (32 or 64 bits per pixel)
    // when the file stores one. Otherwise alpha is dropped and pictures are
    // read as red, green, blue.
    bool keepAlpha = false;
    // RAW input: chosen by the caller, since the bytes cannot tell.
    RawLayout raw;
    // The file's name says TGA (".tga", any case): read it as TGA unless its
    // first bytes hold another format's signature. TGA has none of its own.
    bool tgaByName = false;
};

}  // namespace bumpnorm
