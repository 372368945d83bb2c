#pragma once

// The file formats bumpnorm knows, one row each: the name its messages give
// the format, the file-name extensions that stand for it, the leading bytes
// that identify it, whether heightmaps are read from it and whether normal
// maps or textures are written to it, and its limits. Every place that picks
// a format by a file's name or bytes, or lists formats, reads this table
// instead of keeping a list of its own: the reader dispatch and the rule for
// output names (formats/ImageFile), RAW's name rule (formats/raw), the
// message for a file no reader takes, and the batch's folder scan and output
// names (pipeline/Batch). A new format is a new row here, with its reader or
// writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm {

// --- Limits ---------------------------------------------------------------

// The largest side any reader takes: sides beyond what the picture record's
// 32-bit fields hold are refused.
constexpr std::uint64_t kMaxPictureSide = 0x7FFFFFFFu;

// The normal map is written as a 24-bit BMP whose bfSize field is 32 bits, so
// no BMP output may exceed this many bytes. A run to BMP has the readers
// refuse pictures whose normal map would not fit (acceptSizeForBmpOutput in
// formats/bmp/BmpWriter.h, a DecodeOptions::acceptSize).
constexpr std::uint64_t kMaxBmpFileBytes = 0xFFFFFFFFu;

// --- The table --------------------------------------------------------------

// The rows' order: the table holds row FormatId k at index k.
enum class FormatId { kBmp, kPng, kJpeg, kTiff, kExr, kRaw, kDds, kKtx2 };

struct FormatRow {
    FormatId id;
    const char* name;  // as messages write it: "JPEG"
    const char* word;  // lowercase: "jpeg"
    // File-name extensions, lowercase with the dot, which names match in any
    // case; null after the last.
    std::array<const char*, 2> extensions;
    // The bytes a file of the format starts with, any one of these; empty
    // after the last. RAW has none: it is chosen by its name or a given shape.
    std::array<std::string_view, 4> signatures;
    bool read;                   // heightmaps are read from it
    bool written;                // normal maps or textures are written to it
    OutputFormat output;         // what it is written as; kByName when not written
    std::uint64_t maxSide;       // the reader's largest side; 0 when not read
    std::uint64_t maxFileBytes;  // the largest file written; 0 when the format sets none
};

// clang-format off
inline constexpr FormatRow kFormatTable[] = {
    {FormatId::kBmp, "BMP", "bmp", {".bmp", nullptr}, {std::string_view("BM", 2)},
     true, true, OutputFormat::kBmp, kMaxPictureSide, kMaxBmpFileBytes},
    {FormatId::kPng, "PNG", "png", {".png", nullptr}, {std::string_view("\x89PNG\r\n\x1A\n", 8)},
     true, true, OutputFormat::kPng, kMaxPictureSide, 0},
    {FormatId::kJpeg, "JPEG", "jpeg", {".jpg", ".jpeg"}, {std::string_view("\xFF\xD8\xFF", 3)},
     true, false, OutputFormat::kByName, kMaxPictureSide, 0},
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    {FormatId::kTiff, "TIFF", "tiff", {".tif", ".tiff"},
     {std::string_view("II*\0", 4), std::string_view("MM\0*", 4), std::string_view("II+\0", 4),
      std::string_view("MM\0+", 4)},
     true, false, OutputFormat::kByName, kMaxPictureSide, 0},
    {FormatId::kExr, "EXR", "exr", {".exr", nullptr}, {std::string_view("\x76\x2F\x31\x01", 4)},
     true, false, OutputFormat::kByName, kMaxPictureSide, 0},
    {FormatId::kRaw, "RAW", "raw", {".r16", ".raw"}, {},
     true, false, OutputFormat::kByName, kMaxPictureSide, 0},
    {FormatId::kDds, "DDS", "dds", {".dds", nullptr}, {std::string_view("DDS ", 4)},
     false, true, OutputFormat::kDds, 0, 0},
    {FormatId::kKtx2, "KTX2", "ktx2", {".ktx2", nullptr}, {std::string_view("\xABKTX 20\xBB\r\n\x1A\n", 12)},
     false, true, OutputFormat::kKtx2, 0, 0},
};
// clang-format on

namespace detail {
constexpr bool rowsInIdOrder() {
    for (std::size_t i = 0; i < std::size(kFormatTable); ++i)
        if (static_cast<std::size_t>(kFormatTable[i].id) != i) return false;
    return true;
}
}  // namespace detail
static_assert(detail::rowsInIdOrder(), "the format table holds each row at its id's index");

constexpr const FormatRow& formatRow(FormatId id) {
    return kFormatTable[static_cast<std::size_t>(id)];
}

// The row whose signature the first bytes of a file hold, or null. Rows that
// are not read are found too: the caller decides what to do with them.
const FormatRow* formatOfSignature(const std::uint8_t* data, std::size_t size);

// row's own spelling of extension (with the dot, in any case), or null when
// it is not one of row's.
const char* extensionOfRow(const FormatRow& row, std::string_view extension);

// The row an extension (with the dot, in any case) belongs to, or null.
const FormatRow* formatOfExtension(std::string_view extension);

// Whether a file name ends in one of row's extensions, in any case.
bool nameHasExtensionOf(std::string_view name, const FormatRow& row);

// The row of the format written as format, or null for kByName.
const FormatRow* formatWrittenAs(OutputFormat format);

}  // namespace bumpnorm
