#pragma once

// bumpnorm: turns a heightmap into a tangent-space normal map, in memory or
// from file to file.
//
// Every function reports failure through the Status it returns: a kind and
// a one-line message. Nothing is printed, nothing ends the process and no
// exception leaves the library (running out of memory, even for a message,
// comes back as ErrorKind::kOutOfMemory).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define BUMPNORM_API __attribute__((visibility("default")))
#else
#define BUMPNORM_API
#endif

namespace bumpnorm {

enum class ErrorKind {
    kNone,         // success
    kFile,         // a file could not be opened, read or written
    kFormat,       // the input is not a picture that can be read
    kOutOfMemory,  // memory for a picture or its encoding ran out
    kOptions,      // the options contradict each other, or one is out of range
};

struct BUMPNORM_API Status {
    ErrorKind kind = ErrorKind::kNone;
    // One line without a trailing newline, empty on success.
    std::string message;

    bool ok() const { return kind == ErrorKind::kNone; }
    explicit operator bool() const { return ok(); }
};

// The slope estimate: central differences, or the smoother Sobel and Scharr
// kernels.
enum class SlopeKernel { kCentral, kSobel, kScharr };

// Neighbours past the border: the opposite side (tiling textures) or the
// border pixel itself.
enum class EdgeMode { kWrap, kClamp };

// Which sample of a height picture holds the height. Grey pictures give the
// same height for red, green and blue; luma is (2126 R + 7152 G + 722 B +
// 5000) / 10000 and max the largest of R, G, B.
enum class HeightSource { kRed, kGreen, kBlue, kAlpha, kLuma, kMax };

// The file format of a written normal map. kByName: PNG for a path ending in
// ".png" (any case), BMP for any other path and for memory.
enum class OutputFormat { kByName, kBmp, kPng };

// The order of a picture's colour samples in memory.
enum class SampleOrder {
    kRgb,  // red, green, blue: pictures as read from a file
    kZyx,  // z, y, x (as the BMP format stores blue, green, red): normal maps by default
    kXyz,  // x, y, z: normal maps in the red, green, blue order that engines upload
};

// Everything the command-line tool can be told, with the same defaults, and
// the layout of a normal map in memory.
struct Options {
    double bumpiness = 1.0;  // z of the unnormalised normal: larger is flatter
    SlopeKernel kernel = SlopeKernel::kCentral;
    EdgeMode edges = EdgeMode::kWrap;
    bool yDown = false;  // green holds -y, for engines whose texture y points down
    HeightSource height = HeightSource::kRed;
    bool invert = false;  // the height h becomes top - h (255 or 65535)
    int depth = 8;        // bits per output sample: 8, or 16 (PNG only)
    OutputFormat format = OutputFormat::kByName;
    bool alphaHeight = false;  // a fourth output sample holding the height (PNG only)
    unsigned threads = 0;      // 0: as many as the picture's size repays; bytes never depend on it
    bool fsync = false;        // sync a written file to the disk before it replaces the old one
    // makeNormalMap's sample order: kZyx, or kXyz for a texture to upload as
    // it is (red x, green y, blue z, then the height as alpha with
    // alphaHeight). Each row is generated in that order: no extra pass.
    // writeNormalMap and encodeNormalMap take kZyx maps; convertFile's file
    // is the same whatever the order.
    SampleOrder order = SampleOrder::kZyx;
    // Physical units, both or neither (0): the picture is `extent` units
    // wide and the full sample range (0 to 255, or 0 to 65535) spans
    // `heightRange` units. When given, the bumpiness is (255 extent) /
    // (width heightRange) from each picture's own width, and `bumpiness` is
    // not used; both must then be positive and finite (else kOptions).
    double extent = 0.0;
    double heightRange = 0.0;
};

// A picture held by the caller: width x height pixels, top row first, each
// pixel `channels` interleaved samples of 8 or 16 bits (16-bit samples in the
// machine's byte order). channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
struct PictureView {
    const std::uint8_t* data = nullptr;  // the top row's first sample
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t rowStride = 0;  // bytes from a row to the next, at least width x pixel bytes
    int channels = 1;
    int bitsPerSample = 8;
};

// A picture owned by the library: one read from a file (samples red, green,
// blue and, when the file stores it, alpha) or a generated normal map
// (samples z, y, x or x, y, z as Options::order says, and with
// Options::alphaHeight the height). order() tells which. Rows are
// packed: rowStride() is width x pixel bytes. Move-only.
class BUMPNORM_API Picture {
public:
    Picture() noexcept;
    ~Picture();
    Picture(Picture&& other) noexcept;
    Picture& operator=(Picture&& other) noexcept;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    bool empty() const;
    std::int32_t width() const;
    std::int32_t height() const;
    int channels() const;
    int bitsPerSample() const;
    SampleOrder order() const;
    std::ptrdiff_t rowStride() const;
    std::size_t byteCount() const;
    const std::uint8_t* data() const;
    std::uint8_t* data();
    // The whole picture as a view, for makeNormalMap or the caller's loops.
    PictureView view() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class PictureAccess;
};

// The library's version, "MAJOR.MINOR.PATCH".
BUMPNORM_API const char* version() noexcept;

// Reads a heightmap file (BMP or PNG, told apart by content) into picture.
// On failure picture is left empty: kFile when the file cannot be read,
// kFormat when it is not a sound picture, kOutOfMemory.
BUMPNORM_API Status readHeightmap(const std::string& path, Picture& picture) noexcept;

// The same for a file's bytes held in memory.
BUMPNORM_API Status readHeightmap(const std::uint8_t* data, std::size_t size, Picture& picture) noexcept;

// Makes the normal map of a height picture with options' bumpiness, kernel,
// edges, yDown, height, invert, depth, alphaHeight, order and threads. A
// red, green or blue height without invert is read in place; any other
// height is first computed into a plane of its own. On failure normalMap is
// left empty: kOptions for a bad view or options, kFormat for an alpha height
// on a picture without alpha (1 or 3 channels), kOutOfMemory.
//
// For an engine texture of RGBA8 samples in x, y, z, height order:
//     bumpnorm::Options options;
//     options.order = bumpnorm::SampleOrder::kXyz;
//     options.alphaHeight = true;
//     bumpnorm::Picture texture;
//     bumpnorm::Status status = bumpnorm::makeNormalMap(heights, options, texture);
//     // texture.data(): width x height pixels of 4 bytes, rows texture.rowStride() apart
// (examples/library/engine_texture.cpp is a whole program.)
BUMPNORM_API Status makeNormalMap(const PictureView& heights, const Options& options, Picture& normalMap) noexcept;

// The same for a picture from readHeightmap (its view()).
BUMPNORM_API Status makeNormalMap(const Picture& heights, const Options& options, Picture& normalMap) noexcept;

// Writes a normal map from makeNormalMap to path, in options.format (or by
// the name), replacing the file only once it is complete. kOptions when the
// format cannot hold the picture or its order is not kZyx, kFile when the file cannot be written (the
// previous file is left as it was), kOutOfMemory.
BUMPNORM_API Status writeNormalMap(const Picture& normalMap, const std::string& path, const Options& options) noexcept;

// The same file's bytes in memory, in options.format (BMP for kByName). On
// failure bytes is left empty: kOptions or kOutOfMemory.
BUMPNORM_API Status encodeNormalMap(const Picture& normalMap, const Options& options,
                                    std::vector<std::uint8_t>& bytes) noexcept;

// Reads the heightmap at heightmapPath and writes its normal map to
// outputPath exactly as the command-line tool does with the same options,
// byte for byte. The kinds are those of the three calls above; on failure the
// output is left as it was.
BUMPNORM_API Status convertFile(const std::string& heightmapPath, const std::string& outputPath,
                                const Options& options) noexcept;

}  // namespace bumpnorm
