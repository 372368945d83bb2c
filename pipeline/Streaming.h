#pragma once

// A run to PNG that never holds the whole normal map: heightmap rows are
// decoded one at a time and turned into heights at once, and each band of the
// PNG file is generated, filtered and deflated on a worker thread as soon as
// its rows and their neighbours have arrived. Only the compressed bands and
// the heights that some band still needs are kept.
//
// The bands are PngBandEncoder's, fixed by rows, so the file is the same
// bytes as writePng gives for the whole normal map, whatever the thread count.

#include <cstdint>
#include <memory>
#include <vector>

#include "io/ByteSource.h"
#include "formats/png/PngWriter.h"
#include "pipeline/Pipeline.h"
#include "texture/MipChain.h"

namespace bumpnorm {

// Which side a failed run blames.
enum class StreamFault {
    kNone,
    kHeightmap,  // the heightmap is unreadable or lacks the channel asked for
    kOutput,     // the encoder failed
    kMemory,     // memory ran out (the message stands on its own)
};

// Reads the heightmap in source (BMP or PNG, by content) to its end and
// encodes its normal map under settings (the normal options, height channel,
// invert and thread count; settings.format and settings.output do not apply)
// into encoded, whose finish() then writes the file. png gives the filter,
// deflater and band rows (its thread count is not used). Nothing is written
// anywhere: a heightmap that turns out bad anywhere, its trailer included,
// fails here. False, with fault and error set, on failure.
bool streamNormalMapPng(ByteSource& source, const ConvertSettings& settings, const PngWriteOptions& png,
                        std::unique_ptr<PngBandEncoder>& encoded, StreamFault& fault, Error& error);

// The mip chain of the heightmap in source (BMP or PNG, by content) under
// settings' normal options, height channel, invert and threads: heightmap
// rows are decoded one at a time into a plane of heights, and each band of
// the chain is made on a worker thread once its heights have arrived. A PNG
// picture is never held whole. With output, the levels it takes are written
// there as they are made (see LevelOutput), and a failure may leave them
// written in part. False, with fault and error set, on failure.
bool streamMipChain(ByteSource& source, const ConvertSettings& settings, const MipChainOptions& chain,
                    std::vector<TextureLevel>& levels, StreamFault& fault, Error& error,
                    LevelOutput* output = nullptr);

}  // namespace bumpnorm
