// The public options as the pipeline's settings, for the library's calls
// that reach the pipeline through this room's files.

#include "api/Settings.h"

#include "common/Error.h"

namespace bumpnorm {

std::optional<ConvertSettings> settingsFor(const Options& options, std::string& message) {
    ConvertSettings settings;
    settings.normal.bumpiness = options.bumpiness;
    switch (options.kernel) {
        case SlopeKernel::kCentral:
            settings.normal.kernel = SlopeKernel::kCentral;
            break;
        case SlopeKernel::kSobel:
            settings.normal.kernel = SlopeKernel::kSobel;
            break;
        case SlopeKernel::kScharr:
            settings.normal.kernel = SlopeKernel::kScharr;
            break;
        default:
            message = "unknown kernel";
            return std::nullopt;
    }
    switch (options.edges) {
        case EdgeMode::kWrap:
            settings.normal.edges = EdgeMode::kWrap;
            break;
        case EdgeMode::kClamp:
            settings.normal.edges = EdgeMode::kClamp;
            break;
        default:
            message = "unknown edge mode";
            return std::nullopt;
    }
    switch (options.height) {
        case HeightSource::kRed:
            settings.height = HeightSource::kRed;
            break;
        case HeightSource::kGreen:
            settings.height = HeightSource::kGreen;
            break;
        case HeightSource::kBlue:
            settings.height = HeightSource::kBlue;
            break;
        case HeightSource::kAlpha:
            settings.height = HeightSource::kAlpha;
            break;
        case HeightSource::kLuma:
            settings.height = HeightSource::kLuma;
            break;
        case HeightSource::kMax:
            settings.height = HeightSource::kMax;
            break;
        default:
            message = "unknown height channel";
            return std::nullopt;
    }
    switch (options.format) {
        case OutputFormat::kByName:
            break;
        case OutputFormat::kBmp:
            settings.format = OutputFormat::kBmp;
            break;
        case OutputFormat::kPng:
            settings.format = OutputFormat::kPng;
            break;
        case OutputFormat::kDds:
            settings.format = OutputFormat::kDds;
            break;
        case OutputFormat::kKtx2:
            settings.format = OutputFormat::kKtx2;
            break;
        default:
            message = "unknown output format";
            return std::nullopt;
    }
    switch (options.compression) {
        case Compression::kDefault:
            break;
        case Compression::kBc5:
            settings.compression = Compression::kBc5;
            break;
        case Compression::kNone:
            settings.compression = Compression::kNone;
            break;
        default:
            message = "unknown texture compression";
            return std::nullopt;
    }
    if (options.mips != 0) settings.mips = options.mips;
    settings.zstd = options.zstd;
    settings.ddsLegacy = options.ddsLegacy;
    switch (options.order) {
        case SampleOrder::kZyx:
            settings.normal.order = SampleOrder::kZyx;
            break;
        case SampleOrder::kXyz:
            settings.normal.order = SampleOrder::kXyz;
            break;
        default:
            message = "a normal map's samples are in z, y, x or x, y, z order";
            return std::nullopt;
    }
    settings.normal.yDown = options.yDown;
    settings.normal.depth = options.depth;
    settings.normal.alphaHeight = options.alphaHeight;
    settings.invert = options.invert;
    settings.threads = options.threads;
    settings.output.fsync = options.fsync;
    if (options.rawWidth < 0 || options.rawHeight < 0 || (options.rawWidth > 0) != (options.rawHeight > 0)) {
        message = "a RAW shape needs both sides above 0";
        return std::nullopt;
    }
    settings.raw.enabled = options.rawWidth > 0;
    settings.raw.width = options.rawWidth;
    settings.raw.height = options.rawHeight;
    settings.raw.bigEndian = options.rawBigEndian;
    settings.dequantize = options.dequantize;
    settings.units.extent = options.extent;
    settings.units.heightRange = options.heightRange;
    Error refused;
    if (settings.units.given() && !checkGeneratorSettings(settings, refused)) {
        message = refused.message;
        return std::nullopt;
    }
    return settings;
}

}  // namespace bumpnorm
