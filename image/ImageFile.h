#pragma once

// The one place that picks a file format: readers by the file's content,
// writers by the output's name or the caller's choice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image/ByteSource.h"
#include "image/ColourTags.h"
#include "image/DecodeOptions.h"
#include "image/Image.h"
#include "image/OutputFile.h"

namespace bumpnorm {

// DDS and KTX2 are textures an engine loads: written from the heights, with
// their mip chain, by texture/TextureFile.h, never read.
enum class FileFormat { kBmp, kPng, kDds, kKtx2 };

// Whether format is a texture for an engine (DDS or KTX2).
constexpr bool isTextureFormat(FileFormat format) {
    return format == FileFormat::kDds || format == FileFormat::kKtx2;
}

// The format that a file's first bytes declare, or nothing when they declare
// neither (the message for that is kNotAnImageMessage).
std::optional<FileFormat> formatOfContent(const std::uint8_t* data, std::size_t size);
constexpr const char* kNotAnImageMessage = "not a BMP or PNG file";

// PNG, DDS or KTX2 for a name that ends in ".png", ".dds" or ".ktx2" in any
// case, BMP for every other name.
FileFormat formatForOutputName(const std::string& path);

// Reads a picture of either format into an empty record, the format chosen
// by content. On failure the record stays empty and error says why.
bool readImage(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});
bool readImage(const std::string& path, Image& image, Error& error, const DecodeOptions& options = {});
// The same, also telling the colour-space declarations the file carries (the
// samples read are the same).
bool readImage(ByteSource& source, Image& image, Error& error, const DecodeOptions& options, ColourTags& tags);
bool readImage(const std::string& path, Image& image, Error& error, const DecodeOptions& options, ColourTags& tags);

struct WriteOptions {
    FileFormat format = FileFormat::kBmp;
    OutputOptions output;
    // 0: as many threads as the picture's size repays. The bytes never depend
    // on the count.
    unsigned threads = 0;
};

// Writes a normal-map record (samples z, y, x and maybe alpha) to path in
// the chosen format, BMP or PNG (a texture format is refused: textures are
// made from the heights). On failure the previous output is left as it was where
// the output can be replaced as a whole.
bool writeImage(const Image& image, const std::string& path, const WriteOptions& options, Error& error);

// Writes the same bytes to sink (options.output does not apply).
bool writeImage(const Image& image, ByteSink& sink, const WriteOptions& options, Error& error);

}  // namespace bumpnorm
