// The EXR decoder over OpenEXR's C++ library (ExrCxxDecoder.h): a module of
// its own on Linux, part of the program on Windows. Everything the library
// throws is caught here and becomes a result and a message.

#include "formats/exr/ExrCxxDecoder.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/Iex.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

namespace {

// The reader's byte source as the library's input stream. A read past the end
// throws as the library's own file stream does; a failure of the source is
// remembered, since the library may catch what is thrown while it looks for
// the chunks of an incomplete file.
class SourceStream final : public Imf::IStream {
public:
    explicit SourceStream(const BumpnormExrInput& input) : Imf::IStream("heightmap"), input_(input) {}

    bool read(char c[], int n) override {
        if (n < 0) throw Iex::ArgExc("Negative read size");
        const auto count = static_cast<std::uint64_t>(n);
        if (position_ > input_.size || count > input_.size - position_) {
            ended_ = true;
            throw Iex::InputExc("Early end of file");
        }
        std::uint64_t done = 0;
        while (done < count) {
            const std::int64_t got = input_.read(input_.user, position_ + done, c + done, count - done);
            if (got < 0) {
                failed_ = true;
                throw Iex::InputExc("Cannot read the file");
            }
            if (got == 0) {
                ended_ = true;
                throw Iex::InputExc("Early end of file");
            }
            done += static_cast<std::uint64_t>(got);
        }
        position_ += count;
        return position_ < input_.size;
    }

    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

    bool failed() const { return failed_; }
    bool ended() const { return ended_; }

private:
    const BumpnormExrInput& input_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
    bool ended_ = false;
};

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

// The library's header against what the C core read: the same data window,
// and each channel wanted present and not sub-sampled.
bool sameHeader(const Imf::Header& header, const BumpnormExrPicture& picture) {
    const Imath::Box2i& window = header.dataWindow();
    if (window.min.x != picture.minX || window.min.y != picture.minY ||
        std::int64_t{window.max.x} - window.min.x + 1 != picture.width ||
        std::int64_t{window.max.y} - window.min.y + 1 != picture.height)
        return false;
    for (const char* name : picture.slotChannels) {
        if (name == nullptr) continue;
        const Imf::Channel* channel = header.channels().findChannel(name);
        if (channel == nullptr || channel->xSampling != 1 || channel->ySampling != 1) return false;
    }
    return true;
}

int decode(const BumpnormExrPicture& picture, SourceStream& stream, char* message, std::size_t messageSize) {
    // One thread: the library's pool would outlive the decode.
    Imf::InputFile file(stream, 0);
    if (!sameHeader(file.header(), picture)) {
        say("the C++ library reads another header", message, messageSize);
        return kBumpnormExrMismatch;
    }
    const Imath::Box2i window(Imath::V2i(picture.minX, picture.minY),
                              Imath::V2i(picture.minX + picture.width - 1, picture.minY + picture.height - 1));
    Imf::FrameBuffer frame;
    for (int k = 0; k < 4; ++k) {
        if (picture.slotChannels[k] == nullptr) continue;
        // uint samples become floats in the library, as half ones do.
        frame.insert(picture.slotChannels[k], Imf::Slice::Make(Imf::FLOAT, picture.pixels + 4 * k, window,
                                                                picture.pixelBytes, picture.rowBytes));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return kBumpnormExrDecoded;
}

}  // namespace

extern "C" int bumpnorm_exr_decode_1(const BumpnormExrInput* input, const BumpnormExrPicture* picture, char* message,
                                     std::size_t messageSize) {
    say("", message, messageSize);
    if (input == nullptr || picture == nullptr || input->read == nullptr) return kBumpnormExrDamaged;
    SourceStream stream(*input);
    int result = kBumpnormExrDamaged;
    try {
        result = decode(*picture, stream, message, messageSize);
    } catch (const std::bad_alloc&) {
        result = kBumpnormExrOutOfMemory;
    } catch (const std::exception& e) {
        say(reason(e.what()).c_str(), message, messageSize);
        result = kBumpnormExrDamaged;
    } catch (...) {
        say("the library failed", message, messageSize);
        result = kBumpnormExrDamaged;
    }
    if (stream.failed()) return kBumpnormExrReadFailed;
    return result == kBumpnormExrDamaged && stream.ended() ? kBumpnormExrTruncated : result;
}
