#include "image/ImageFile.h"

#include <cctype>
#include <cstring>

#include "image/FileIo.h"
#include "image/bmp/BmpReader.h"
#include "image/bmp/BmpWriter.h"
#include "image/png/PngFormat.h"
#include "image/png/PngReader.h"
#include "image/png/PngWriter.h"

namespace bumpnorm {

std::optional<FileFormat> formatOfContent(const std::uint8_t* data, std::size_t size) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return FileFormat::kBmp;
    if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
        return FileFormat::kPng;
    return std::nullopt;
}

namespace {

bool endsWithInAnyCase(const std::string& path, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(path[path.size() - n + i]);
        if (std::tolower(c) != suffix[i]) return false;
    }
    return true;
}

}  // namespace

FileFormat formatForOutputName(const std::string& path) {
    if (endsWithInAnyCase(path, ".png")) return FileFormat::kPng;
    if (endsWithInAnyCase(path, ".dds")) return FileFormat::kDds;
    if (endsWithInAnyCase(path, ".ktx2")) return FileFormat::kKtx2;
    return FileFormat::kBmp;
}

bool readImage(ByteSource& source, Image& image, Error& error, const DecodeOptions& options) {
    ColourTags ignored;
    return readImage(source, image, error, options, ignored);
}

bool readImage(ByteSource& source, Image& image, Error& error, const DecodeOptions& options, ColourTags& tags) {
    image.clear();
    tags = ColourTags{};
    std::uint8_t head[8] = {};
    const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), sizeof head));
    if (!source.readAt(0, head, headBytes, error)) return false;
    const std::optional<FileFormat> format = formatOfContent(head, headBytes);
    if (!format) {
        error = Error::format(kNotAnImageMessage);
        return false;
    }
    switch (*format) {
        case FileFormat::kBmp:
            return decodeBmp(source, image, error, options, tags);
        case FileFormat::kPng:
            return decodePng(source, image, error, options, tags);
        case FileFormat::kDds:
        case FileFormat::kKtx2:
            break;
    }
    return false;
}

bool readImage(const std::string& path, Image& image, Error& error, const DecodeOptions& options) {
    ColourTags ignored;
    return readImage(path, image, error, options, ignored);
}

bool readImage(const std::string& path, Image& image, Error& error, const DecodeOptions& options, ColourTags& tags) {
    image.clear();
    tags = ColourTags{};
    UniqueFd fd;
    std::uint64_t size = 0;
    if (!openRegularFileForReading(path, fd, size, error)) return false;
    FileSource source(fd.get(), size);
    if (!readImage(source, image, error, options, tags)) return false;
    Error closeError;
    fd.close(closeError);  // read-only: nothing to lose
    return true;
}

bool writeImage(const Image& image, ByteSink& sink, const WriteOptions& options, Error& error) {
    switch (options.format) {
        case FileFormat::kBmp:
            return writeBmp(image, sink, error);
        case FileFormat::kPng: {
            PngWriteOptions png;
            png.threads = options.threads;
            return writePng(image, sink, png, error);
        }
        case FileFormat::kDds:
        case FileFormat::kKtx2:
            error = Error::format("a texture is made from the heights, not from a normal-map record");
            return false;
    }
    return false;
}

bool writeImage(const Image& image, const std::string& path, const WriteOptions& options, Error& error) {
    OutputFile output;
    return output.open(path, options.output, error) && writeImage(image, output.sink(), options, error) &&
           output.commit(error);
}

}  // namespace bumpnorm
