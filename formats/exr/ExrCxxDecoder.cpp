// The EXR decoder over OpenEXR's C++ library (ExrCxxDecoder.h): a module of
// its own on Linux, part of the program on Windows. Everything the library
// throws is caught here and becomes a result and a message.

#include "formats/exr/ExrCxxDecoder.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfTileDescription.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kMagic = 20000630;
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kTiledFlag = 0x200;
constexpr std::uint32_t kLongNamesFlag = 0x400;
constexpr std::size_t kShortNameLength = 31;

void appendLe(std::string& bytes, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

// The file the library reads: a header and an offset table written here,
// then the chunks, each the file's own bytes at the file's offsets.
class LaidOutStream final : public Imf::IStream {
public:
    LaidOutStream(const BumpnormExrInput& input, const BumpnormExrLayout& layout, std::string prefix)
        : Imf::IStream("heightmap"), input_(input), prefix_(std::move(prefix)) {
        std::uint64_t at = prefix_.size();
        for (std::size_t i = 0; i < layout.chunkCount; ++i) {
            pieces_.push_back({at, layout.chunks[i].offset, layout.chunks[i].size});
            at += layout.chunks[i].size;
        }
        size_ = at;
    }

    bool read(char c[], int n) override {
        if (n < 0) throw Iex::ArgExc("Negative read size");
        auto count = static_cast<std::uint64_t>(n);
        if (position_ > size_ || count > size_ - position_) {
            ended_ = true;
            throw Iex::InputExc("Early end of file");
        }
        while (count > 0) {
            const std::uint64_t done = copyAt(position_, c, count);
            position_ += done;
            c += done;
            count -= done;
        }
        return position_ < size_;
    }

    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

    bool failed() const { return failed_; }
    bool ended() const { return ended_; }

private:
    struct Piece {
        std::uint64_t start;   // in this file
        std::uint64_t offset;  // in the reader's file
        std::uint64_t size;
    };

    // Copies what lies at position, up to count bytes, from the one piece it
    // falls in; returns the count copied, at least one.
    std::uint64_t copyAt(std::uint64_t position, char* c, std::uint64_t count) {
        if (position < prefix_.size()) {
            const std::uint64_t n = std::min<std::uint64_t>(count, prefix_.size() - position);
            std::memcpy(c, prefix_.data() + position, n);
            return n;
        }
        const auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), position,
                                            [](std::uint64_t p, const Piece& q) { return p < q.start; }) -
                           1;
        const std::uint64_t into = position - piece->start;
        const std::uint64_t n = std::min<std::uint64_t>(count, piece->size - into);
        const std::uint64_t from = piece->offset + into;
        if (from > input_.size || n > input_.size - from) {
            ended_ = true;
            throw Iex::InputExc("Early end of file");
        }
        const std::int64_t got = input_.read(input_.user, from, c, n);
        if (got < 0) {
            failed_ = true;
            throw Iex::InputExc("Cannot read the file");
        }
        if (got == 0) {
            ended_ = true;
            throw Iex::InputExc("Early end of file");
        }
        return static_cast<std::uint64_t>(got);
    }

    const BumpnormExrInput& input_;
    std::string prefix_;
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    bool failed_ = false;
    bool ended_ = false;
};

// The magic number, version field, header and offset table of the file the
// library reads: the data window (also the display window), the channels, the
// compression and, for a tiled file, its tiles, in a single level.
std::string prefixOf(const BumpnormExrLayout& layout) {
    const Imath::Box2i window(Imath::V2i(layout.minX, layout.minY),
                              Imath::V2i(layout.minX + layout.width - 1, layout.minY + layout.height - 1));
    Imf::Header header(window, window, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                       static_cast<Imf::Compression>(layout.compression));
    bool longNames = false;
    for (std::size_t i = 0; i < layout.channelCount; ++i) {
        const BumpnormExrChannel& channel = layout.channels[i];
        header.channels().insert(channel.name,
                                 Imf::Channel(static_cast<Imf::PixelType>(channel.type), 1, 1, channel.linear != 0));
        longNames = longNames || std::strlen(channel.name) > kShortNameLength;
    }
    if (layout.tiled)
        header.setTileDescription(Imf::TileDescription(layout.tileWidth, layout.tileHeight, Imf::ONE_LEVEL));
    std::string prefix;
    appendLe(prefix, kMagic, 4);
    appendLe(prefix, kVersion | (layout.tiled ? kTiledFlag : 0) | (longNames ? kLongNamesFlag : 0), 4);
    Imf::StdOSStream written;
    header.writeTo(written, layout.tiled != 0);
    prefix += written.str();
    // The chunks follow the table in its order.
    std::uint64_t start = prefix.size() + 8 * std::uint64_t{layout.chunkCount};
    for (std::size_t i = 0; i < layout.chunkCount; ++i) {
        appendLe(prefix, start, 8);
        start += layout.chunks[i].size;
    }
    return prefix;
}

void say(const char* text, char* message, std::size_t size) {
    if (message == nullptr || size == 0) return;
    const std::size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(message, text, length);
    message[length] = '\0';
}

// What went wrong, without the step the library names the stream's name in
// ('Error reading pixel data from image file "heightmap". '), and without
// the final full stop, as the C core words its messages.
std::string reason(const char* what) {
    std::string text = what;
    const std::string named = "\"heightmap\". ";
    if (const std::size_t at = text.find(named); at != std::string::npos) text.erase(0, at + named.size());
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("the library failed") : text;
}

void decode(const BumpnormExrLayout& layout, const BumpnormExrPicture& picture, LaidOutStream& stream) {
    // One thread: the library's pool would outlive the decode.
    Imf::InputFile file(stream, 0);
    const Imath::Box2i window(Imath::V2i(layout.minX, layout.minY),
                              Imath::V2i(layout.minX + layout.width - 1, layout.minY + layout.height - 1));
    Imf::FrameBuffer frame;
    for (int k = 0; k < 4; ++k) {
        if (picture.slotChannels[k] == nullptr) continue;
        // uint samples become floats in the library, as half ones do.
        frame.insert(picture.slotChannels[k], Imf::Slice::Make(Imf::FLOAT, picture.pixels + 4 * k, window,
                                                               picture.pixelBytes, picture.rowBytes));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
}

}  // namespace

extern "C" int bumpnorm_exr_decode_1(const BumpnormExrInput* input, const BumpnormExrLayout* layout,
                                     const BumpnormExrPicture* picture, char* message, std::size_t messageSize) {
    say("", message, messageSize);
    if (input == nullptr || layout == nullptr || picture == nullptr || input->read == nullptr) {
        say("the decoder was called without a file", message, messageSize);
        return kBumpnormExrDamaged;
    }
    std::unique_ptr<LaidOutStream> stream;
    int result = kBumpnormExrDamaged;
    try {
        stream = std::make_unique<LaidOutStream>(*input, *layout, prefixOf(*layout));
        decode(*layout, *picture, *stream);
        result = kBumpnormExrDecoded;
    } catch (const std::bad_alloc&) {
        result = kBumpnormExrOutOfMemory;
    } catch (const std::exception& e) {
        say(reason(e.what()).c_str(), message, messageSize);
    } catch (...) {
        say("the library failed", message, messageSize);
    }
    // A failure of the source stands even where the library went on past it.
    if (stream && stream->failed()) return kBumpnormExrReadFailed;
    if (result == kBumpnormExrDamaged && stream && stream->ended()) return kBumpnormExrTruncated;
    return result;
}
