#include "bumpnorm/bumpnorm.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/Parallel.h"
#include "io/ByteSource.h"
#include "io/FileIo.h"
#include "common/Image.h"
#include "formats/ImageFile.h"
#include "formats/png/PngFormat.h"
#include "normalmap/FloatHeights.h"
#include "check/NormalMapCheck.h"
#include "texture/TextureFile.h"
#include "normalmap/Dequantize.h"
#include "normalmap/Heights.h"
#include "normalmap/NormalMap.h"
#include "pipeline/Pipeline.h"

namespace bumpnorm {

class Picture::Impl {
public:
    Image image;
    SampleOrder order = SampleOrder::kRgb;
};

// The library's own way into a Picture's record.
class PictureAccess {
public:
    static const Image* image(const Picture& picture) { return picture.impl_ ? &picture.impl_->image : nullptr; }
    static SampleOrder order(const Picture& picture) {
        return picture.impl_ ? picture.impl_->order : SampleOrder::kRgb;
    }
    static void adopt(Picture& picture, Image&& image, SampleOrder order) {
        auto impl = std::make_unique<Picture::Impl>();
        impl->image = std::move(image);
        impl->order = order;
        picture.impl_ = std::move(impl);
    }
};

namespace {

constexpr const char* kOutOfMemoryMessage = "out of memory";  // short enough not to allocate
constexpr const char* kNoAlphaMessage = "the picture stores no alpha to take the height from";

Status success() {
    return {};
}

Status failure(ErrorKind kind, std::string message) {
    return {kind, std::move(message)};
}

Status statusOf(const Error& error) {
    return {error.kind(), error.message, error.code};
}

// Runs one API call so that no exception leaves the library.
template <typename Call>
Status guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return {ErrorKind::kOutOfMemory, kOutOfMemoryMessage};
    } catch (const std::exception& e) {
        try {
            return failure(ErrorKind::kFile, e.what());
        } catch (...) {
            return {ErrorKind::kOutOfMemory, kOutOfMemoryMessage};
        }
    } catch (...) {
        return {ErrorKind::kOutOfMemory, kOutOfMemoryMessage};
    }
}

// The internal settings for options, or a message naming the option that is
// out of range.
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

// A caller's view that the generator can read safely, or a message why not.
bool checkView(const PictureView& view, std::string& message) {
    if (view.data == nullptr) {
        message = "the height picture has no samples";
    } else if (view.width <= 0 || view.height <= 0) {
        message = "the height picture must be at least 1 x 1 pixels";
    } else if (view.channels < 1 || view.channels > 4) {
        message = "a height picture has 1 to 4 channels";
    } else if (view.bitsPerSample != 8 && view.bitsPerSample != 16 && view.bitsPerSample != 32) {
        message = "height samples must be 8 or 16 bits, or 32-bit floats";
    } else {
        const auto rowBytes = static_cast<std::ptrdiff_t>(view.width) * view.channels * (view.bitsPerSample / 8);
        if (view.rowStride < rowBytes) {
            message = "the row stride is shorter than a row";
        } else if (view.rowStride > std::numeric_limits<std::ptrdiff_t>::max() / view.height) {
            message = "the height picture is larger than memory can address";
        } else {
            return true;
        }
    }
    return false;
}

std::ptrdiff_t sampleBytesOf(const PictureView& view) {
    return view.bitsPerSample / 8;
}

// Whether the chosen height is one sample of each pixel as it is stored, so
// that the generator can read it in place.
bool heightIsStoredSample(HeightSource channel, bool invert) {
    if (invert) return false;
    return channel == HeightSource::kRed || channel == HeightSource::kGreen || channel == HeightSource::kBlue;
}

HeightView viewOfSample(const PictureView& picture, int index) {
    HeightView view;
    view.data = picture.data + sampleBytesOf(picture) * index;
    view.width = picture.width;
    view.height = picture.height;
    view.rowStride = picture.rowStride;
    view.sampleStride = sampleBytesOf(picture) * picture.channels;
    view.bitsPerSample = picture.bitsPerSample;
    return view;
}

// The row filler reads 16-bit samples as such, so rows that do not start on
// a sample boundary are first copied to one that does.
bool rowsAreAligned(const PictureView& picture) {
    if (picture.bitsPerSample == 8) return true;
    constexpr auto kAlign = static_cast<std::ptrdiff_t>(alignof(std::uint16_t));
    return reinterpret_cast<std::uintptr_t>(picture.data) % kAlign == 0 && picture.rowStride % kAlign == 0;
}

// Heights computed from a caller's picture into a dense plane of one sample
// per pixel, at the picture's depth.
class HeightPlaneOfView {
public:
    // False when memory runs out.
    bool fill(const PictureView& picture, HeightRowFiller filler, unsigned threads) {
        const auto sampleBytes = static_cast<std::size_t>(sampleBytesOf(picture));
        const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * sampleBytes;
        samples_.reset(new (std::nothrow) std::uint8_t[rowBytes * static_cast<std::size_t>(picture.height)]);
        if (!samples_) return false;
        const bool aligned = rowsAreAligned(picture);
        const std::size_t pictureRowBytes = rowBytes * static_cast<std::size_t>(picture.channels);
        const auto pixels = static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height);
        std::atomic<bool> outOfMemory{false};
        parallelFor(static_cast<std::uint64_t>(picture.height), threadsFor(pixels, threads),
                    [&](unsigned, std::uint64_t begin, std::uint64_t end) {
                        std::unique_ptr<std::uint16_t[]> alignedRow;
                        if (!aligned) {
                            alignedRow.reset(new (std::nothrow) std::uint16_t[pictureRowBytes / 2]);
                            if (!alignedRow) {
                                outOfMemory = true;
                                return;
                            }
                        }
                        for (std::uint64_t r = begin; r < end; ++r) {
                            const std::uint8_t* row = picture.data + picture.rowStride * static_cast<std::ptrdiff_t>(r);
                            if (alignedRow) {
                                std::memcpy(alignedRow.get(), row, pictureRowBytes);
                                row = reinterpret_cast<const std::uint8_t*>(alignedRow.get());
                            }
                            filler(row, samples_.get() + rowBytes * r, picture.width);
                        }
                    });
        if (outOfMemory) {
            samples_.reset();
            return false;
        }
        view_.data = samples_.get();
        view_.width = picture.width;
        view_.height = picture.height;
        view_.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        view_.sampleStride = static_cast<std::ptrdiff_t>(sampleBytes);
        view_.bitsPerSample = picture.bitsPerSample;
        return true;
    }

    const HeightView& view() const { return view_; }

private:
    std::unique_ptr<std::uint8_t[]> samples_;
    HeightView view_;
};

// A float view as a record of 3 or 4 float samples per pixel (grey spread
// over red, green and blue), for the float generator.
bool copyFloatView(const PictureView& picture, Image& record) {
    const bool alpha = picture.channels == 2 || picture.channels == 4;
    if (!record.allocate(picture.width, picture.height, alpha ? 128 : 96)) return false;
    const int out = record.channels();
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const std::uint8_t* in = picture.data + picture.rowStride * r;
        auto* samples = reinterpret_cast<float*>(record.row(r));
        for (std::int32_t c = 0; c < picture.width; ++c, samples += out) {
            float pixel[4];
            std::memcpy(pixel, in + sizeof(float) * static_cast<std::size_t>(c) * static_cast<std::size_t>(picture.channels),
                        sizeof(float) * static_cast<std::size_t>(picture.channels));
            const bool grey = picture.channels <= 2;
            samples[0] = pixel[0];
            samples[1] = grey ? pixel[0] : pixel[1];
            samples[2] = grey ? pixel[0] : pixel[2];
            if (alpha) samples[3] = pixel[grey ? 1 : 3];
        }
    }
    return true;
}

// The normal map of a float view, through the float generator.
Status generateFromFloats(const PictureView& picture, const ConvertSettings& settings, Picture& normalMap) {
    const Error outOfMemory = Error::outOfMemory(picture.width, picture.height);
    Image record;
    if (!copyFloatView(picture, record)) return statusOf(outOfMemory);
    Image result;
    Error error;
    if (!generateFloatNormalMap(record, settings.height, settings.invert, normalOptionsFor(settings, picture.width),
                                result, error, settings.threads)) {
        if (error.message.rfind("the picture stores no alpha", 0) == 0) return failure(ErrorKind::kFormat, kNoAlphaMessage);
        return statusOf(error);
    }
    PictureAccess::adopt(normalMap, std::move(result),
                         settings.normal.order == SampleOrder::kXyz ? SampleOrder::kXyz : SampleOrder::kZyx);
    return success();
}

// The heights of a checked view: the height sample in place when it serves
// as it is, else a plane computed from the picture; rebuilt into `rebuilt`
// with settings.dequantize.
Status heightsOf(const PictureView& picture, const ConvertSettings& settings, HeightPlaneOfView& plane,
                 DequantizedHeights& rebuilt, HeightView& heights) {
    const Error outOfMemory = Error::outOfMemory(picture.width, picture.height);
    if (heightIsStoredSample(settings.height, settings.invert)) {
        heights = viewOfSample(picture, colourSampleIndex(settings.height, picture.channels));
    } else {
        const HeightRowFiller filler =
            heightRowFiller(picture.channels, picture.bitsPerSample, settings.height, settings.invert);
        if (filler == nullptr) return failure(ErrorKind::kFormat, kNoAlphaMessage);
        if (!plane.fill(picture, filler, settings.threads)) return statusOf(outOfMemory);
        heights = plane.view();
    }
    if (settings.dequantize) {
        Error error;
        if (!dequantizeHeights(heights, settings.normal.edges, settings.threads, rebuilt, error))
            return statusOf(outOfMemory);
        heights = rebuilt.view();
    }
    return success();
}

// The normal map of a checked view.
Status generate(const PictureView& picture, const ConvertSettings& settings, Picture& normalMap) {
    if (picture.bitsPerSample == 32) return generateFromFloats(picture, settings, normalMap);
    const Error outOfMemory = Error::outOfMemory(picture.width, picture.height);
    HeightPlaneOfView plane;
    DequantizedHeights rebuilt;
    HeightView heights;
    const Status viewed = heightsOf(picture, settings, plane, rebuilt, heights);
    if (!viewed) return viewed;
    Image result;
    GeneratorOptions generator;
    generator.threads = settings.threads;
    if (!generateNormalMap(heights, normalOptionsFor(settings, picture.width), result, generator))
        return statusOf(outOfMemory);
    PictureAccess::adopt(normalMap, std::move(result),
                         settings.normal.order == SampleOrder::kXyz ? SampleOrder::kXyz : SampleOrder::kZyx);
    return success();
}

TextureOptions textureOptionsOf(const ConvertSettings& settings) {
    TextureOptions texture;
    texture.compression = settings.compression.value_or(Compression::kBc5);
    texture.mips = settings.mips.value_or(0);
    texture.zstd = settings.zstd;
    texture.ddsLegacy = settings.ddsLegacy;
    texture.threads = settings.threads;
    return texture;
}

// The texture of a checked view of float samples, by the float arithmetic.
Status writeFloatTextureTo(const PictureView& picture, const ConvertSettings& settings, const TextureOptions& texture,
                           OutputFormat container, ByteSink& sink) {
    Image record;
    if (!copyFloatView(picture, record)) return statusOf(Error::outOfMemory(picture.width, picture.height));
    Error error;
    if (!writeFloatTexture(record, settings.height, settings.invert, normalOptionsFor(settings, picture.width), texture,
                           container, sink, error)) {
        if (error.message.rfind("the picture stores no alpha", 0) == 0) return failure(ErrorKind::kFormat, kNoAlphaMessage);
        return statusOf(error);
    }
    return success();
}

// The texture of a checked view in format (DDS or KTX2), to sink.
Status writeTextureTo(const PictureView& picture, const ConvertSettings& settings, OutputFormat format, ByteSink& sink) {
    TextureOptions texture = textureOptionsOf(settings);
    const OutputFormat container = format == OutputFormat::kDds ? OutputFormat::kDds : OutputFormat::kKtx2;
    if (picture.bitsPerSample == 32) return writeFloatTextureTo(picture, settings, texture, container, sink);
    HeightPlaneOfView plane;
    DequantizedHeights rebuilt;
    HeightView heights;
    const Status viewed = heightsOf(picture, settings, plane, rebuilt, heights);
    if (!viewed) return viewed;
    Error error;
    if (!writeTexture(heights, normalOptionsFor(settings, picture.width), texture, container, sink, error))
        return statusOf(error);
    return success();
}

// The settings of a texture in format, checked.
Status checkTexture(const ConvertSettings& settings, OutputFormat format) {
    if (!isTextureFormat(format)) return failure(ErrorKind::kOptions, "a texture is written as DDS or KTX2 only");
    Error error;
    if (!checkTextureSettings(settings, format, error) || !checkGeneratorSettings(settings, error))
        return failure(ErrorKind::kOptions, error.message);
    return success();
}

// The normal map of a picture, checked for what a writer of format needs.
Status checkWritable(const Picture& normalMap, OutputFormat format) {
    if (isTextureFormat(format))
        return failure(ErrorKind::kOptions, "a DDS or KTX2 texture is made from the heights: use writeTexture");
    const Image* image = PictureAccess::image(normalMap);
    if (image == nullptr || image->empty()) return failure(ErrorKind::kOptions, "the normal map is empty");
    if (PictureAccess::order(normalMap) == SampleOrder::kXyz)
        return failure(ErrorKind::kOptions, "files are written from normal maps in z, y, x order");
    if (PictureAccess::order(normalMap) != SampleOrder::kZyx)
        return failure(ErrorKind::kOptions, "the picture is not a normal map");
    Error error;
    if (!checkOutputFormat(image->bitsPerSample(), image->hasAlpha(), format, error))
        return failure(ErrorKind::kOptions, error.message);
    if (format == OutputFormat::kBmp && !fitsBmpOutput(image->width, image->height))
        return failure(ErrorKind::kOptions, "a " + std::to_string(image->width) + " x " +
                                                std::to_string(image->height) + " normal map does not fit in a BMP file");
    return success();
}

WriteOptions writeOptionsFor(const ConvertSettings& settings, OutputFormat format) {
    WriteOptions write;
    write.format = format;
    write.output = settings.output;
    write.threads = settings.threads;
    return write;
}

}  // namespace

Picture::Picture() noexcept = default;
Picture::~Picture() = default;
Picture::Picture(Picture&& other) noexcept = default;
Picture& Picture::operator=(Picture&& other) noexcept = default;

bool Picture::empty() const {
    return !impl_ || impl_->image.empty();
}
std::int32_t Picture::width() const {
    return impl_ ? impl_->image.width : 0;
}
std::int32_t Picture::height() const {
    return impl_ ? impl_->image.height : 0;
}
int Picture::channels() const {
    return impl_ && !impl_->image.empty() ? impl_->image.channels() : 0;
}
int Picture::bitsPerSample() const {
    return impl_ && !impl_->image.empty() ? impl_->image.bitsPerSample() : 0;
}
SampleOrder Picture::order() const {
    return impl_ ? impl_->order : SampleOrder::kRgb;
}
std::ptrdiff_t Picture::rowStride() const {
    return impl_ && !impl_->image.empty() ? static_cast<std::ptrdiff_t>(impl_->image.rowBytes()) : 0;
}
std::size_t Picture::byteCount() const {
    return impl_ && !impl_->image.empty() ? impl_->image.byteCount() : 0;
}
const std::uint8_t* Picture::data() const {
    return impl_ ? impl_->image.pixels.get() : nullptr;
}
std::uint8_t* Picture::data() {
    return impl_ ? impl_->image.pixels.get() : nullptr;
}
PictureView Picture::view() const {
    PictureView view;
    view.data = data();
    view.width = width();
    view.height = height();
    view.rowStride = rowStride();
    view.channels = channels();
    view.bitsPerSample = bitsPerSample();
    return view;
}

const char* version() noexcept {
    return BUMPNORM_VERSION;
}

Status readHeightmap(const std::string& path, Picture& picture) noexcept {
    return readHeightmap(path, Options{}, picture);
}

Status readHeightmap(const std::string& path, const Options& options, Picture& picture) noexcept {
    return guarded([&] {
        picture = Picture();
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings) return failure(ErrorKind::kOptions, message);
        Image image;
        Error error;
        DecodeOptions decode = decodeOptionsFor(*settings, path);
        decode.keepAlpha = true;
        // The output is not known yet: writing BMP checks the size then.
        decode.boundByBmpOutput = false;
        if (!readImage(path, image, error, decode)) {
            error.message = "cannot read heightmap '" + path + "': " + error.message;
            return statusOf(error);
        }
        PictureAccess::adopt(picture, std::move(image), SampleOrder::kRgb);
        return success();
    });
}

Status readHeightmap(const std::uint8_t* data, std::size_t size, Picture& picture) noexcept {
    return guarded([&] {
        picture = Picture();
        if (data == nullptr && size != 0) return failure(ErrorKind::kOptions, "no bytes to read");
        MemorySource source(data, size);
        Image image;
        Error error;
        DecodeOptions decode;
        decode.keepAlpha = true;
        decode.boundByBmpOutput = false;
        if (!readImage(source, image, error, decode)) return statusOf(error);
        PictureAccess::adopt(picture, std::move(image), SampleOrder::kRgb);
        return success();
    });
}

Status makeNormalMap(const PictureView& heights, const Options& options, Picture& normalMap) noexcept {
    return guarded([&] {
        normalMap = Picture();
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings || !checkView(heights, message)) return failure(ErrorKind::kOptions, message);
        Error error;
        if (!checkGeneratorSettings(*settings, error)) return failure(ErrorKind::kOptions, error.message);
        return generate(heights, *settings, normalMap);
    });
}

Status makeNormalMap(const Picture& heights, const Options& options, Picture& normalMap) noexcept {
    // The view points into the picture's own record: nothing is copied where
    // a stored sample is the height.
    return makeNormalMap(heights.view(), options, normalMap);
}

Status writeNormalMap(const Picture& normalMap, const std::string& path, const Options& options) noexcept {
    return guarded([&] {
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings) return failure(ErrorKind::kOptions, message);
        const OutputFormat format = outputFormatFor(*settings, path);
        Status status = checkWritable(normalMap, format);
        if (!status) return status;
        Error error;
        if (!writeImage(*PictureAccess::image(normalMap), path, writeOptionsFor(*settings, format), error)) {
            error.message = "cannot write '" + path + "': " + error.message;
            return statusOf(error);
        }
        return success();
    });
}

Status encodeNormalMap(const Picture& normalMap, const Options& options, std::vector<std::uint8_t>& bytes) noexcept {
    bytes.clear();
    const Status status = guarded([&] {
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings) return failure(ErrorKind::kOptions, message);
        const OutputFormat format = settings->format.value_or(OutputFormat::kBmp);
        Status writable = checkWritable(normalMap, format);
        if (!writable) return writable;
        VectorSink sink(bytes);
        Error error;
        if (!writeImage(*PictureAccess::image(normalMap), sink, writeOptionsFor(*settings, format), error))
            return statusOf(error);
        return success();
    });
    if (!status) std::vector<std::uint8_t>().swap(bytes);
    return status;
}

Status writeTexture(const PictureView& heights, const std::string& path, const Options& options) noexcept {
    return guarded([&] {
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings || !checkView(heights, message)) return failure(ErrorKind::kOptions, message);
        const OutputFormat format = outputFormatFor(*settings, path);
        Status status = checkTexture(*settings, format);
        if (!status) return status;
        OutputFile output;
        Error error;
        if (!output.open(path, settings->output, error)) {
            error.message = "cannot write '" + path + "': " + error.message;
            return statusOf(error);
        }
        status = writeTextureTo(heights, *settings, format, output.sink());
        if (!status) return status;
        if (!output.commit(error)) {
            if (error.kind() != ErrorKind::kOutOfMemory)
                error.message = "cannot write '" + path + "': " + error.message;
            return statusOf(error);
        }
        return success();
    });
}

Status encodeTexture(const PictureView& heights, const Options& options, std::vector<std::uint8_t>& bytes) noexcept {
    bytes.clear();
    const Status status = guarded([&] {
        std::string message;
        const std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings || !checkView(heights, message)) return failure(ErrorKind::kOptions, message);
        const OutputFormat format = settings->format.value_or(OutputFormat::kBmp);
        Status checked = checkTexture(*settings, format);
        if (!checked) return checked;
        VectorSink sink(bytes);
        return writeTextureTo(heights, *settings, format, sink);
    });
    if (!status) std::vector<std::uint8_t>().swap(bytes);
    return status;
}

Status convertFile(const std::string& heightmapPath, const std::string& outputPath, const Options& options) noexcept {
    return guarded([&] {
        std::string message;
        std::optional<ConvertSettings> settings = settingsFor(options, message);
        if (!settings) return failure(ErrorKind::kOptions, message);
        // A file holds its format's own order, whatever a picture in memory
        // would have.
        settings->normal.order = SampleOrder::kZyx;
        Error error;
        switch (convertHeightmap(heightmapPath, outputPath, *settings, error)) {
            case ConvertOutcome::kDone:
                return success();
            case ConvertOutcome::kBadSettings:
                return failure(ErrorKind::kOptions, error.message);
            case ConvertOutcome::kFailed:
                break;
        }
        return statusOf(error);
    });
}

Status checkNormalMap(const std::string& path, CheckReport& report) noexcept {
    return guarded([&] {
        Error error;
        if (!check::checkFile(path, report, error)) {
            if (error.kind() != ErrorKind::kOutOfMemory)
                error.message = "cannot read '" + path + "': " + error.message;
            return statusOf(error);
        }
        return success();
    });
}

Status checkNormalMap(const PictureView& picture, CheckReport& report) noexcept {
    return guarded([&] {
        report = CheckReport{};
        std::string message;
        if (!checkView(picture, message)) return failure(ErrorKind::kOptions, message);
        check::checkPicture(picture, ColourTags{}, report);
        return success();
    });
}

Status checkNormalMap(const Picture& picture, CheckReport& report) noexcept {
    if (picture.order() != SampleOrder::kZyx || picture.empty()) return checkNormalMap(picture.view(), report);
    return guarded([&] {
        // The check reads red, green, blue: the first and third samples of
        // each pixel trade places in a copy.
        const Image& image = *PictureAccess::image(picture);
        Image copy;
        if (!copy.allocate(image.width, image.height, image.bitsPerPixel))
            return statusOf(Error::outOfMemory(image.width, image.height));
        const std::size_t sampleBytes = static_cast<std::size_t>(image.bitsPerSample()) / 8;
        const std::size_t pixelBytes = image.pixelBytes();
        const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
        const std::uint8_t* from = image.pixels.get();
        std::uint8_t* to = copy.pixels.get();
        std::memcpy(to, from, image.byteCount());
        for (std::size_t i = 0; i < pixels; ++i) {
            std::memcpy(to + i * pixelBytes, from + i * pixelBytes + 2 * sampleBytes, sampleBytes);
            std::memcpy(to + i * pixelBytes + 2 * sampleBytes, from + i * pixelBytes, sampleBytes);
        }
        report = CheckReport{};
        check::checkPicture(check::viewOf(copy), ColourTags{}, report);
        return success();
    });
}

}  // namespace bumpnorm
