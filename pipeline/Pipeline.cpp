#include "pipeline/Pipeline.h"

#include <cmath>
#include <memory>
#include <vector>

#include "io/FileIo.h"
#include "formats/raw/RawReader.h"
#include "normalmap/FloatHeights.h"
#include "normalmap/Dequantize.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"
#include "pipeline/Streaming.h"
#include "texture/TextureFile.h"

namespace bumpnorm {
namespace {

bool refuse(const char* message, Error& error) {
    error = Error::format(message);
    return false;
}

bool unitIsSound(double value) {
    return std::isfinite(value) && value > 0.0;
}

// Every failure names its file, running out of memory included.
Error withContext(const Error& error, const std::string& context) {
    return {error.code, context + ": " + error.message};
}

// The largest heightmap read from standard input, which has no size to check
// beforehand: the largest BMP file, and more than any PNG of a picture the
// decoders accept.
constexpr std::uint64_t kMaxStandardInputBytes = std::uint64_t{1} << 32;

std::string describeInput(const std::string& path) {
    return path == "-" ? "heightmap from standard input" : "heightmap '" + path + "'";
}

std::string describeOutput(const std::string& path) {
    return path == "-" ? "standard output" : "'" + path + "'";
}

// The heightmap's bytes: the file itself, or standard input ("-") or any
// other stream (a FIFO, /dev/stdin, a process substitution) read to its end
// and decoded from memory.
class HeightmapSource {
public:
    bool open(const std::string& path, Error& error) {
        if (path == "-" || isStreamPath(path)) {
            if (path == "-" ? !readStandardInput(bytes_, kMaxStandardInputBytes, error)
                            : !readStreamFile(path, bytes_, kMaxStandardInputBytes, error))
                return false;
            memory_ = std::make_unique<MemorySource>(bytes_.data(), bytes_.size());
            return true;
        }
        std::uint64_t size = 0;
        if (!openRegularFileForReading(path, fd_, size, error)) return false;
        file_ = std::make_unique<FileSource>(fd_.get(), size);
        return true;
    }
    ByteSource& source() { return file_ ? static_cast<ByteSource&>(*file_) : *memory_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<MemorySource> memory_;
    UniqueFd fd_;
    std::unique_ptr<FileSource> file_;
};

// A PNG output is encoded band by band while the heightmap is read, and
// written only once the heightmap has been read to its end and found sound.
ConvertOutcome convertToPng(const std::string& heightmapPath, const std::string& outputPath,
                            const ConvertSettings& settings, Error& error) {
    std::unique_ptr<PngBandEncoder> encoded;
    {
        HeightmapSource input;
        StreamFault fault = StreamFault::kHeightmap;
        ConvertSettings resolved = settings;
        resolved.raw = decodeOptionsFor(settings, heightmapPath).raw;
        // Only a BMP file bounds the picture's size; this output takes any
        // picture that memory allows.
        resolved.boundByBmpOutput = false;
        if (!input.open(heightmapPath, error) ||
            !streamNormalMapPng(input.source(), resolved, PngWriteOptions{}, encoded, fault, error)) {
            std::string context = "cannot read " + describeInput(heightmapPath);
            if (fault == StreamFault::kOutput) context = "cannot write " + describeOutput(outputPath);
            if (fault == StreamFault::kMemory) context = "cannot make the normal map of " + describeInput(heightmapPath);
            error = withContext(error, context);
            return ConvertOutcome::kFailed;
        }
    }
    OutputFile output;
    if (!output.open(outputPath, settings.output, error) || !encoded->finish(output.sink(), error) ||
        !output.commit(error)) {
        error = withContext(error, "cannot write " + describeOutput(outputPath));
        return ConvertOutcome::kFailed;
    }
    return ConvertOutcome::kDone;
}

// A texture for an engine: the levels are made while the heightmap is read,
// and written once it has been read to its end and found sound.
ConvertOutcome convertToTexture(const std::string& heightmapPath, const std::string& outputPath,
                                const ConvertSettings& settings, OutputFormat format, Error& error) {
    TextureOptions texture;
    texture.compression = settings.compression.value_or(Compression::kBc5);
    texture.mips = settings.mips.value_or(0);
    texture.zstd = settings.zstd;
    texture.ddsLegacy = settings.ddsLegacy;
    texture.threads = settings.threads;
    MipChainOptions chain;
    chain.compression = texture.compression;
    chain.levels = texture.mips;
    chain.threads = settings.threads;
    std::vector<TextureLevel> levels;
    const OutputFormat container = format == OutputFormat::kDds ? OutputFormat::kDds : OutputFormat::kKtx2;
    // Without zstd, the file's layout follows from the picture's size, so
    // the levels' blocks go into the new file while the heightmap is still
    // read. That needs an output replaced as a whole, whose bytes can come in
    // any order; any other output, or one that cannot be opened yet, is
    // opened and written once the levels are made, as a PNG output is.
    // With zstd, the levels made band by band are compressed as they come,
    // and the file is written once the chain is made.
    OutputFile output;
    std::unique_ptr<PlacedTexture> placed;
    std::unique_ptr<ZstdTexture> compressed;
    if (texture.zstd) {
        compressed = std::make_unique<ZstdTexture>(settings.normal, texture);
    } else {
        Error notYet;
        if (output.openForPlacing(outputPath, settings.output, notYet))
            placed = std::make_unique<PlacedTexture>(output.placingSink(), container, settings.normal, texture);
    }
    LevelOutput* chainOutput = placed ? static_cast<LevelOutput*>(placed.get()) : compressed.get();
    {
        HeightmapSource input;
        StreamFault fault = StreamFault::kHeightmap;
        ConvertSettings resolved = settings;
        resolved.raw = decodeOptionsFor(settings, heightmapPath).raw;
        // A texture, like a PNG file, takes any picture that memory allows.
        resolved.boundByBmpOutput = false;
        if (!input.open(heightmapPath, error) ||
            !streamMipChain(input.source(), resolved, chain, levels, fault, error, chainOutput)) {
            const bool outputFault = fault == StreamFault::kOutput;
            error = withContext(error, outputFault ? "cannot write " + describeOutput(outputPath)
                                                   : "cannot read " + describeInput(heightmapPath));
            return ConvertOutcome::kFailed;
        }
    }
    bool written = false;
    if (placed) {
        written = placed->finish(levels, error);
    } else if (output.open(outputPath, settings.output, error)) {
        if (compressed)
            written = compressed->finish(levels, output.sink(), error);
        else if (container == OutputFormat::kDds)
            written = writeDds(levels, settings.normal, texture, output.sink(), error);
        else
            written = writeKtx2(levels, settings.normal, texture, output.sink(), error);
    }
    if (!written || !output.commit(error)) {
        error = withContext(error, "cannot write " + describeOutput(outputPath));
        return ConvertOutcome::kFailed;
    }
    return ConvertOutcome::kDone;
}

}  // namespace

DecodeOptions decodeOptionsFor(const ConvertSettings& settings, const std::string& heightmapPath) {
    DecodeOptions decode;
    decode.threads = settings.threads;
    decode.keepAlpha = needsAlpha(settings.height);
    decode.raw = settings.raw;
    if (heightmapPath != "-" && isRawFileName(heightmapPath)) decode.raw.enabled = true;
    return decode;
}

bool checkTextureSettings(const ConvertSettings& settings, OutputFormat format, Error& error) {
    const bool texture = isTextureFormat(format);
    if (!texture && settings.compression) return refuse("a compression needs a DDS or KTX2 output", error);
    if (!texture && settings.mips) return refuse("mips need a DDS or KTX2 output", error);
    if (settings.zstd && format != OutputFormat::kKtx2) return refuse("zstd supercompression needs a KTX2 output", error);
    if (settings.ddsLegacy && format != OutputFormat::kDds) return refuse("the legacy DDS header needs a DDS output", error);
    if (texture && settings.compression.value_or(Compression::kBc5) == Compression::kBc5) {
        if (settings.normal.alphaHeight)
            return refuse("BC5 holds no height alpha: ask for no compression (`--compression none`)", error);
        if (settings.normal.depth == 16)
            return refuse("BC5 holds 8-bit samples only: ask for no compression (`--compression none`)", error);
    }
    return true;
}

double bumpinessOfUnits(const PhysicalUnits& units, std::int32_t width) {
    const double scaledExtent = 255.0 * units.extent;
    const double scaledRange = static_cast<double>(width) * units.heightRange;
    return scaledExtent / scaledRange;
}

NormalOptions normalOptionsFor(const ConvertSettings& settings, std::int32_t width) {
    NormalOptions normal = settings.normal;
    if (settings.units.given()) normal.bumpiness = bumpinessOfUnits(settings.units, width);
    return normal;
}

OutputFormat outputFormatFor(const ConvertSettings& settings, const std::string& outputPath) {
    return settings.format ? *settings.format : formatForOutputName(outputPath);
}

bool checkGeneratorSettings(const ConvertSettings& settings, Error& error) {
    if (settings.normal.depth != 8 && settings.normal.depth != 16)
        return refuse("the output depth must be 8 or 16 bits", error);
    if (settings.units.given() && !(unitIsSound(settings.units.extent) && unitIsSound(settings.units.heightRange)))
        return refuse("the extent and the height range must both be given, positive and finite", error);
    return true;
}

bool checkOutputFormat(int depth, bool alphaHeight, OutputFormat format, Error& error) {
    if (format != OutputFormat::kBmp) return true;
    if (depth == 16) return refuse("a 16-bit normal map can only be written as PNG", error);
    if (alphaHeight) return refuse("the height as alpha can only be written as PNG", error);
    return true;
}

bool makeNormalMapImage(const Image& picture, const ConvertSettings& settings, Image& normalMap, Error& error) {
    if (picture.floatSamples())
        return generateFloatNormalMap(picture, settings.height, settings.invert,
                                      normalOptionsFor(settings, picture.width), normalMap, error, settings.threads);
    // The generator reads the heights straight from the picture, row by row.
    HeightView heights;
    if (!viewHeights(picture, settings.height, settings.invert, heights, error)) return false;
    DequantizedHeights rebuilt;
    if (settings.dequantize) {
        if (!dequantizeHeights(heights, settings.normal.edges, settings.threads, rebuilt, error)) return false;
        heights = rebuilt.view();
    }
    GeneratorOptions generator;
    generator.threads = settings.threads;
    if (generateNormalMap(heights, normalOptionsFor(settings, picture.width), normalMap, generator)) return true;
    error = Error::outOfMemory(picture.width, picture.height);
    return false;
}

ConvertOutcome convertHeightmap(const std::string& heightmapPath, const std::string& outputPath,
                                const ConvertSettings& settings, Error& error) {
    const OutputFormat format = outputFormatFor(settings, outputPath);
    if (!checkOutputFormat(settings.normal.depth, settings.normal.alphaHeight, format, error) ||
        !checkTextureSettings(settings, format, error) || !checkGeneratorSettings(settings, error))
        return ConvertOutcome::kBadSettings;
    if (isTextureFormat(format)) return convertToTexture(heightmapPath, outputPath, settings, format, error);
    if (format == OutputFormat::kPng) return convertToPng(heightmapPath, outputPath, settings, error);

    Image normalMap;
    {
        Image heightmap;
        const DecodeOptions decode = decodeOptionsFor(settings, heightmapPath);
        HeightmapSource input;
        if (!input.open(heightmapPath, error) || !readImage(input.source(), heightmap, error, decode)) {
            error = withContext(error, "cannot read " + describeInput(heightmapPath));
            return ConvertOutcome::kFailed;
        }
        if (!makeNormalMapImage(heightmap, settings, normalMap, error)) {
            // A picture without the channel asked for is the heightmap's fault.
            const bool memory = error.kind() == ErrorKind::kOutOfMemory;
            error = withContext(error, (memory ? "cannot make the normal map of " : "cannot read ") +
                                           describeInput(heightmapPath));
            return ConvertOutcome::kFailed;
        }
    }  // the heightmap's memory goes back before the output is encoded

    WriteOptions write;
    write.format = format;
    write.output = settings.output;
    write.threads = settings.threads;
    if (!writeImage(normalMap, outputPath, write, error)) {
        error = withContext(error, "cannot write " + describeOutput(outputPath));
        return ConvertOutcome::kFailed;
    }
    return ConvertOutcome::kDone;
}

}  // namespace bumpnorm
