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
// 5000) / 10000 and max the largest of R, G, B. For float pictures luma is
// (0.2126 R + 0.7152 G) + 0.0722 B in double.
enum class HeightSource { kRed, kGreen, kBlue, kAlpha, kLuma, kMax };

// The file format of a written normal map. kByName: PNG, DDS or KTX2 for a
// path ending in ".png", ".dds" or ".ktx2" (any case), BMP for any other path
// and for memory. DDS and KTX2 are textures for engines, with their mip
// chain, made from the heights by writeTexture, encodeTexture and
// convertFile.
enum class OutputFormat { kByName, kBmp, kPng, kDds, kKtx2 };

// The samples of a DDS or KTX2 texture: kDefault is kBc5, BC5 blocks of x
// and y (z is rebuilt by shaders); kNone is RGBA samples x, y, z and 255 or
// the height (Options::alphaHeight), of Options::depth bits.
enum class Compression { kDefault, kBc5, kNone };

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
    int depth = 8;        // bits per output sample: 8, or 16 (PNG, or a texture with Compression::kNone)
    OutputFormat format = OutputFormat::kByName;
    bool alphaHeight = false;  // a fourth output sample holding the height (PNG, or Compression::kNone)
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
    // Rebuild 8-bit heights without terraces before the slopes are taken:
    // the smoothest surface within half a step of every sample, where the
    // samples are smooth; rough samples come through unchanged.
    bool dequantize = false;
    // DDS and KTX2 only (kOptions with any other format when set):
    Compression compression = Compression::kDefault;
    std::uint32_t mips = 0;  // levels written, base included; 0 or more than the chain: the full chain
    bool zstd = false;       // KTX2 only: each level one zstd frame
    bool ddsLegacy = false;  // DDS only: the header without the DX10 extension
    // Terrain RAW heightmaps (16-bit samples, no header). Both sides above 0:
    // the heightmap is RAW of that shape, whatever its name or bytes.
    // Otherwise a path ending in ".r16" or ".raw" (any case) is RAW, square,
    // its side taken from the file's size.
    std::int32_t rawWidth = 0;
    std::int32_t rawHeight = 0;
    bool rawBigEndian = false;  // RAW samples are big-endian
};

// A picture held by the caller: width x height pixels, top row first, each
// pixel `channels` interleaved samples of 8 or 16 bits (16-bit samples in the
// machine's byte order), or 32-bit floats (bitsPerSample 32: heights from
// float files, a sample v counting as 255 v height units). channels: 1 grey,
// 2 grey + alpha, 3 RGB, 4 RGBA.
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

// Reads a heightmap file (BMP, PNG, JPEG, TIFF or EXR, told apart by
// content, or RAW by its name) into picture: 8- or 16-bit samples, or float
// ones (bitsPerSample 32) from float TIFF and EXR files. On failure picture
// is left empty: kFile when the file cannot be read, kFormat when it is not a
// sound picture, kOutOfMemory.
BUMPNORM_API Status readHeightmap(const std::string& path, Picture& picture) noexcept;

// The same with options' RAW settings (rawWidth, rawHeight, rawBigEndian).
BUMPNORM_API Status readHeightmap(const std::string& path, const Options& options, Picture& picture) noexcept;

// The same for a file's bytes held in memory.
BUMPNORM_API Status readHeightmap(const std::uint8_t* data, std::size_t size, Picture& picture) noexcept;

// Makes the normal map of a height picture with options' bumpiness, kernel,
// edges, yDown, height, invert, depth, alphaHeight, order, threads and
// dequantize. A red, green or blue height without invert is read in place; any other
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
// format cannot hold the picture or its order is not kZyx (DDS and KTX2 are
// made from the heights: see writeTexture), kFile when the file cannot be
// written (the
// previous file is left as it was), kOutOfMemory.
BUMPNORM_API Status writeNormalMap(const Picture& normalMap, const std::string& path, const Options& options) noexcept;

// The same file's bytes in memory, in options.format (BMP for kByName). On
// failure bytes is left empty: kOptions or kOutOfMemory.
BUMPNORM_API Status encodeNormalMap(const Picture& normalMap, const Options& options,
                                    std::vector<std::uint8_t>& bytes) noexcept;

// Writes the texture of a height picture (a DDS or KTX2 file with its mip
// chain, by options.format or the name) to path, as the command-line tool
// does. kOptions for a format other than DDS or KTX2 and for options the
// texture cannot take (BC5 with 16 bits or a height alpha), otherwise as
// writeNormalMap.
BUMPNORM_API Status writeTexture(const PictureView& heights, const std::string& path, const Options& options) noexcept;

// The same file's bytes in memory; options.format must be kDds or kKtx2.
BUMPNORM_API Status encodeTexture(const PictureView& heights, const Options& options,
                                  std::vector<std::uint8_t>& bytes) noexcept;

// Reads the heightmap at heightmapPath and writes its normal map to
// outputPath exactly as the command-line tool does with the same options,
// byte for byte. The kinds are those of the three calls above; on failure the
// output is left as it was.
BUMPNORM_API Status convertFile(const std::string& heightmapPath, const std::string& outputPath,
                                const Options& options) noexcept;

// --- Checking a picture ------------------------------------------------------

// What a picture is, read from its samples alone.
enum class PictureKind {
    kNormalMap,  // vectors of nearly one length, pointing out of the surface
    kHeightmap,  // grey samples (red = green = blue)
    kUnknown,    // neither
};

// The y convention under which a normal map is the map of a height surface,
// with x pointing right: kUp is that of the default run, kDown that of yDown.
enum class YConvention { kUp, kDown, kUndetermined };

// The findings of checkNormalMap. Fractions run from 0 to 1; a sample v is
// decoded as 2 v / 255 - 1 (2 v / 65535 - 1 for 16 bits).
struct CheckReport {
    std::string file;  // the path checked; empty for a view
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bitsPerSample = 0;
    PictureKind kind = PictureKind::kUnknown;

    // The convention, told from the curl of the slope field (-nx/nz, -ny/nz):
    // a surface's slopes have none. kUndetermined for pictures that are not
    // normal maps, for heights that are nearly a function of x plus one of y
    // (flat, a plane, ridges along an axis), where both conventions fit, and
    // for maps of no surface (turned a quarter or transposed).
    YConvention y = YConvention::kUndetermined;
    double yConfidence = 0.0;  // 0 to 1; 0 when undetermined
    double yScore = 0.0;       // -1 (down) to 1 (up); near 0 when neither fits
    double turnedScore = 0.0;  // the same with x and y swapped: near -1 or 1 when turned a quarter
    bool noSurface = false;    // the vectors are the slopes of no surface

    double meanLength = 0.0;   // mean decoded length over all texels
    double offUnit = 0.0;      // fraction whose decoded length is more than 3% off 1
    double negativeZ = 0.0;    // fraction whose decoded z is below 0 by more than a sample step

    // With the picture repeated, the texels across each seam differ as
    // neighbours in the interior do (vectors for normal maps, heights for
    // heightmaps). edgeRidge: the edges match but stand out from their
    // neighbours, as in a map made with wrapped neighbours from a heightmap
    // that does not tile.
    bool tiles = true;
    bool edgeRidge = false;

    // Heightmaps: most neighbouring samples are equal and nearly every
    // change is one step, as in the 8-bit heights of a smooth surface.
    bool terraced = false;

    // The colour-space declarations of the file: "sRGB", "gAMA", "iCCP",
    // "cHRM" (PNG chunks) or a BMP's colour space ("LCS_sRGB", ...).
    std::vector<std::string> colourTags;

    // One line each, without a trailing newline. Problems are faults (a
    // normal map off unit length, tagged as sRGB colour, of no surface, with
    // a ridge at its edges; a terraced heightmap; a picture that is neither);
    // notes are advice that needs no action.
    std::vector<std::string> problems;
    std::vector<std::string> notes;
};

// Reads the picture at path (BMP or PNG) and checks it. The status fails only
// when the file cannot be read (kFile, kFormat, kOutOfMemory); what is wrong
// with a picture that can be read is in report.problems.
BUMPNORM_API Status checkNormalMap(const std::string& path, CheckReport& report) noexcept;

// The same for a picture held by the caller: samples red, green, blue (1 or
// 2 channels: grey). It carries no colour tags, and report.file stays empty.
BUMPNORM_API Status checkNormalMap(const PictureView& picture, CheckReport& report) noexcept;

// The same for a picture from readHeightmap or makeNormalMap, its samples
// read in the order the picture says (z, y, x or x, y, z for normal maps).
BUMPNORM_API Status checkNormalMap(const Picture& picture, CheckReport& report) noexcept;

}  // namespace bumpnorm
