#include "image/exr/ExrReader.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/Iex.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/Parallel.h"
#include "image/PictureSize.h"

namespace bumpnorm {
namespace {

// The EXR magic number and version field, little-endian.
constexpr std::size_t kExrVersionFieldEnd = 8;

// A tile larger than this many pixels (beyond the picture's own size) is
// refused: the library allocates tile buffers before it reads a pixel.
constexpr std::uint64_t kMaxExrTilePixels = std::uint64_t{1} << 24;

// The ByteSource as the library's input stream. A read error is kept so
// that it is told as the file error it is, not as a damaged file.
class SourceStream final : public Imf::IStream {
public:
    explicit SourceStream(ByteSource& source) : Imf::IStream("heightmap"), source_(source) {}

    bool read(char c[], int n) override {
        const auto count = static_cast<std::uint64_t>(std::max(n, 0));
        if (position_ > source_.size() || count > source_.size() - position_)
            throw Iex::InputExc("truncated: the file ends early");
        if (!source_.readAt(position_, reinterpret_cast<std::uint8_t*>(c), static_cast<std::size_t>(count),
                            readError_)) {
            failed_ = true;
            throw Iex::InputExc(readError_.message);
        }
        position_ += count;
        return position_ < source_.size();
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

    bool failed() const { return failed_; }
    const Error& readError() const { return readError_; }

private:
    ByteSource& source_;
    std::uint64_t position_ = 0;
    Error readError_;
    bool failed_ = false;
};

bool refuse(const std::string& kind, Error& error) {
    error = Error::format(kind + " cannot be read as a heightmap");
    return false;
}

// The refusals that the version field alone decides.
bool checkVersion(ByteSource& source, int& version, Error& error) {
    std::uint8_t head[kExrVersionFieldEnd];
    if (source.size() < sizeof head) return refuse("a truncated EXR file", error);
    if (!source.readAt(0, head, sizeof head, error)) return false;
    version = static_cast<int>(static_cast<std::uint32_t>(head[4]) | static_cast<std::uint32_t>(head[5]) << 8 |
                               static_cast<std::uint32_t>(head[6]) << 16 | static_cast<std::uint32_t>(head[7]) << 24);
    if (Imf::getVersion(version) != Imf::EXR_VERSION) return refuse("an EXR file of version " + std::to_string(Imf::getVersion(version)), error);
    if (Imf::isMultiPart(version)) return refuse("a multi-part EXR file", error);
    if (Imf::isNonImage(version)) return refuse("a deep EXR file", error);
    return true;
}

bool checkHeader(const Imf::Header& header, const DecodeOptions& options, Error& error) {
    if (header.hasType() && (header.type() == Imf::DEEPSCANLINE || header.type() == Imf::DEEPTILE))
        return refuse("a deep EXR file", error);
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel)
        if (channel.channel().xSampling != 1 || channel.channel().ySampling != 1)
            return refuse("a sub-sampled EXR file (channel " + std::string(channel.name()) + ")", error);
    const Imath::Box2i& window = header.dataWindow();
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    if (width <= 0 || height <= 0) return refuse("an EXR file with an empty data window", error);
    if (!checkPictureSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), options, error))
        return false;
    if (header.hasTileDescription()) {
        const Imf::TileDescription& tiles = header.tileDescription();
        const std::uint64_t area = std::uint64_t{tiles.xSize} * tiles.ySize;
        if (tiles.xSize == 0 || tiles.ySize == 0 ||
            area > std::max<std::uint64_t>(kMaxExrTilePixels, static_cast<std::uint64_t>(width * height)))
            return refuse("an EXR file of " + std::to_string(tiles.xSize) + " x " + std::to_string(tiles.ySize) +
                              " tiles",
                          error);
    }
    return true;
}

std::string channelNames(const Imf::ChannelList& channels) {
    std::string names;
    for (auto channel = channels.begin(); channel != channels.end(); ++channel)
        names += (names.empty() ? "" : ", ") + std::string(channel.name());
    return names.empty() ? "none" : names;
}

bool readPixels(Imf::InputFile& file, const DecodeOptions& options, Image& decoded, Error& error) {
    const Imf::Header& header = file.header();
    const Imf::ChannelList& channels = header.channels();
    const bool hasY = channels.findChannel("Y") != nullptr, hasR = channels.findChannel("R") != nullptr;
    const bool hasG = channels.findChannel("G") != nullptr, hasB = channels.findChannel("B") != nullptr;
    const bool hasA = channels.findChannel("A") != nullptr;
    if (!hasY && !hasR)
        return refuse("an EXR file with neither a Y nor an R channel (it has " + channelNames(channels) + ")", error);
    const bool grey = !hasR || (!hasG && !hasB);
    const bool alpha = options.keepAlpha && hasA;
    const Imath::Box2i& window = header.dataWindow();
    const std::int32_t width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    if (!decoded.allocate(width, height, alpha ? 128 : 96)) {
        error = Error::outOfMemory(width, height);
        return false;
    }
    const std::size_t pixelBytes = decoded.pixelBytes(), rowBytes = decoded.rowBytes();
    auto slice = [&](int channel) {
        return Imf::Slice::Make(Imf::FLOAT, decoded.row(0) + sizeof(float) * static_cast<std::size_t>(channel), window,
                                pixelBytes, rowBytes);
    };
    Imf::FrameBuffer frame;
    if (grey) {
        frame.insert(hasR ? "R" : "Y", slice(0));
    } else {
        frame.insert("R", slice(0));
        frame.insert("G", slice(1));
        frame.insert("B", slice(2));
    }
    if (alpha) frame.insert("A", slice(3));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    if (grey) {
        for (std::int32_t r = 0; r < height; ++r) {
            auto* pixel = reinterpret_cast<float*>(decoded.row(r));
            const int channelsPerPixel = decoded.channels();
            for (std::int32_t c = 0; c < width; ++c, pixel += channelsPerPixel) pixel[1] = pixel[2] = pixel[0];
        }
    }
    return true;
}

}  // namespace

bool decodeExr(ByteSource& source, Image& image, Error& error, const DecodeOptions& options) {
    image.clear();
    int fileVersion = 0;
    if (!checkVersion(source, fileVersion, error)) return false;
    SourceStream stream(source);
    Image decoded;
    try {
        // The header alone first: its data window is checked before the
        // library allocates anything that grows with the picture.
        Imf::Header header;
        int version = fileVersion;
        stream.seekg(kExrVersionFieldEnd);
        header.readFrom(stream, version);
        if (!checkHeader(header, options, error)) return false;
        stream.seekg(0);
        // One thread of the caller's unless more are asked for: the library's pool is shared.
        const int threads = options.threads > 1 ? static_cast<int>(std::min(options.threads, kMaxThreads)) : 0;
        Imf::InputFile file(stream, threads);
        if (!checkHeader(file.header(), options, error) || !readPixels(file, options, decoded, error)) return false;
    } catch (const std::bad_alloc&) {
        error = Error::outOfMemory(decoded.width, decoded.height);
        return false;
    } catch (const std::exception& e) {
        if (stream.failed()) {
            error = stream.readError();
        } else {
            const std::string what = e.what();
            error = Error::format(what.rfind("truncated", 0) == 0 ? what : "corrupt EXR: " + what);
        }
        return false;
    }
    image = std::move(decoded);
    return true;
}

}  // namespace bumpnorm
