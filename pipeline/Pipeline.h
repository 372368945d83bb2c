#pragma once

// The tool's data path as one call, shared by the command line and the
// library's file-to-file call so that both write the same bytes: check the
// settings, read, generate, write.

#include <cstdint>
#include <optional>
#include <string>

#include "common/Image.h"
#include "formats/ImageFile.h"
#include "io/OutputFile.h"
#include "normalmap/NormalOptions.h"
#include "texture/MipChain.h"

namespace bumpnorm {

// A picture's size in physical units: it is `extent` units wide (texels are
// square) and the full sample range (0 to 255, or 0 to 65535) spans
// `heightRange` units. Both 0 when not given.
struct PhysicalUnits {
    double extent = 0.0;
    double heightRange = 0.0;

    bool given() const { return extent != 0.0 || heightRange != 0.0; }
};

// The bumpiness that makes a picture of `width` pixels under units the
// surface they describe: (255 E) / (width R), in that order.
double bumpinessOfUnits(const PhysicalUnits& units, std::int32_t width);

struct ConvertSettings {
    // normal.bumpiness applies unless units are given.
    NormalOptions normal;
    PhysicalUnits units;
    HeightSource height = HeightSource::kRed;
    bool invert = false;
    // By the output's name when not given.
    std::optional<OutputFormat> format;
    // 0: as many threads as the picture's size repays. The bytes never depend
    // on the count.
    unsigned threads = 0;
    OutputOptions output;
    // RAW input: enabled when the shape is given (--raw-size); a heightmap
    // named *.r16 or *.raw is RAW too (see decodeOptionsFor).
    RawLayout raw;
    // Refuse pictures whose normal map would not fit a BMP file (see
    // DecodeOptions::boundByBmpOutput).
    bool boundByBmpOutput = true;
    // Rebuild the heights without terraces before the slopes are taken
    // (normalmap/Dequantize.h).
    bool dequantize = false;
    // DDS and KTX2 only. Nothing: BC5, and the full chain.
    std::optional<Compression> compression;
    std::optional<std::uint32_t> mips;  // 0 or more than the chain: the full chain
    bool zstd = false;                  // KTX2 only
    bool ddsLegacy = false;             // DDS only
};

// What the readers take for the heightmap at path under the settings.
DecodeOptions decodeOptionsFor(const ConvertSettings& settings, const std::string& heightmapPath);

enum class ConvertOutcome {
    kDone,
    kBadSettings,  // nothing was read or written
    kFailed,       // a file could not be read or written, or memory ran out
};

// The normal options for a picture of `width` pixels: settings.normal, with
// the bumpiness of the units when they are given.
NormalOptions normalOptionsFor(const ConvertSettings& settings, std::int32_t width);

OutputFormat outputFormatFor(const ConvertSettings& settings, const std::string& outputPath);

// Refuses settings that the generator cannot honour, whatever the output.
bool checkGeneratorSettings(const ConvertSettings& settings, Error& error);

// Refuses a normal map of depth bits per sample (with a height sample when
// alphaHeight) that format cannot hold.
bool checkOutputFormat(int depth, bool alphaHeight, OutputFormat format, Error& error);

// Refuses texture settings (compression, mips, zstd, the legacy header)
// that the output format does not take, and BC5 with 16-bit samples or a
// height alpha.
bool checkTextureSettings(const ConvertSettings& settings, OutputFormat format, Error& error);

// The normal map of heights under the settings. False, with error set, when
// memory runs out.
bool makeNormalMapImage(const Image& heights, const ConvertSettings& settings, Image& normalMap, Error& error);

// The whole run from heightmap file to output file. On failure error's
// message is one complete line naming the file at fault, and the output is
// left as the run found it where it can be replaced as a whole.
ConvertOutcome convertHeightmap(const std::string& heightmapPath, const std::string& outputPath,
                                const ConvertSettings& settings, Error& error);

}  // namespace bumpnorm
