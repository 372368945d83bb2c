#pragma once

// DDS and KTX 2.0 files of a normal map's mip chain.

#include <cstdint>
#include <memory>
#include <vector>

#include "io/FileIo.h"
#include "common/Image.h"
#include "normalmap/NormalOptions.h"
#include "texture/MipChain.h"

namespace bumpnorm {

struct TextureOptions {
    Compression compression = Compression::kBc5;
    std::uint32_t mips = 0;  // 0: the full chain
    bool zstd = false;       // KTX2 only: each level one zstd frame
    bool ddsLegacy = false;  // DDS only: the header without the DX10 extension
    unsigned threads = 0;
};

// DDS header fields and values.
constexpr std::uint32_t kDdsMagic = 0x20534444;  // "DDS "
constexpr std::uint32_t kDdsHeaderBytes = 124;
constexpr std::uint32_t kDdsPixelFormatBytes = 32;
constexpr std::uint32_t kDdsdCaps = 0x1, kDdsdHeight = 0x2, kDdsdWidth = 0x4, kDdsdPitch = 0x8,
                        kDdsdPixelFormat = 0x1000, kDdsdMipmapCount = 0x20000, kDdsdLinearSize = 0x80000;
constexpr std::uint32_t kDdpfAlphaPixels = 0x1, kDdpfFourCc = 0x4, kDdpfRgb = 0x40;
constexpr std::uint32_t kDdsCapsComplex = 0x8, kDdsCapsTexture = 0x1000, kDdsCapsMipmap = 0x400000;
constexpr std::uint32_t kDxgiBc5Unorm = 83, kDxgiR8G8B8A8Unorm = 28, kDxgiR16G16B16A16Unorm = 11;
constexpr std::uint32_t kD3dTexture2d = 3;
constexpr std::uint32_t kDdsAlphaModeUnknown = 0, kDdsAlphaModeOpaque = 3, kDdsAlphaModeCustom = 4;
constexpr std::uint32_t kD3dFmtA16B16G16R16 = 36;

// KTX 2.0 header fields and values.
constexpr std::uint8_t kKtx2Identifier[12] = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kKtx2HeaderBytes = 80;  // identifier, header and index, before the level index
constexpr std::uint32_t kKtx2LevelIndexEntryBytes = 24;
constexpr std::uint32_t kVkFormatBc5UnormBlock = 141, kVkFormatR8G8B8A8Unorm = 37,
                        kVkFormatR16G16B16A16Unorm = 91;
constexpr std::uint32_t kKtx2SupercompressionNone = 0, kKtx2SupercompressionZstd = 2;
constexpr std::uint32_t kDfdModelRgbsda = 1, kDfdModelBc5 = 132;
constexpr std::uint32_t kDfdPrimariesBt709 = 1, kDfdTransferLinear = 1;
constexpr std::uint32_t kDfdChannelAlpha = 15;
// zstd's level for KTX2 levels: one frame each, made by zstd's workers,
// whose frames never depend on how many there are.
constexpr int kZstdLevel = 3;

// A level as a file stores it: its size in texels and its bytes, and with
// zstd the bytes before compression.
struct StoredLevel {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t bytes = 0;
    std::uint64_t uncompressedBytes = 0;
};

// Where a texture file's parts lie: the header (every byte before the first
// level's data), then each level at its offset, the gaps zeros.
struct TextureFileLayout {
    std::vector<std::uint8_t> header;
    std::vector<std::uint64_t> offsets;  // by level, largest first
};

// The layout of a file of these levels, largest first.
bool layOutTexture(OutputFormat container, const std::vector<StoredLevel>& levels, const NormalOptions& normal,
                   const TextureOptions& options, TextureFileLayout& layout, Error& error);

// The bytes a level of width x height texels takes before any zstd.
std::uint64_t storedLevelBytes(std::int32_t width, std::int32_t height, const NormalOptions& normal,
                               const TextureOptions& options);

// A file of levels (largest first, as buildMipChain makes them) to sink.
// writeKtx2 may replace the levels' data with their compressed bytes.
bool writeDds(const std::vector<TextureLevel>& levels, const NormalOptions& normal, const TextureOptions& options,
              ByteSink& sink, Error& error);
bool writeKtx2(std::vector<TextureLevel>& levels, const NormalOptions& normal, const TextureOptions& options,
               ByteSink& sink, Error& error);

// A texture file whose bytes are placed in a file as the chain makes them
// (without zstd, a file's layout is known from its levels' sizes): pass it
// to buildMipChain as the chain's output, then finish() writes the levels
// the chain held, the padding and the header.
class PlacedTexture final : public LevelOutput {
public:
    PlacedTexture(PlacingSink& sink, OutputFormat container, const NormalOptions& normal,
                  const TextureOptions& options);
    bool start(const std::vector<TextureLevel>& levels, Error& error) override;
    bool write(int level, std::uint64_t offset, const std::uint8_t* data, std::size_t size, Error& error) override;
    bool finish(const std::vector<TextureLevel>& levels, Error& error);

private:
    PlacingSink& sink_;
    OutputFormat container_;
    NormalOptions normal_;
    TextureOptions options_;
    std::vector<StoredLevel> levels_;
    TextureFileLayout layout_;
};

// A KTX2 file with zstd whose levels made band by band are compressed as the
// chain makes them, each level's parts handed to zstd in order: pass it to
// buildMipChain as the chain's output, then finish() compresses the levels
// the chain held and writes the file in order. The bytes are writeKtx2's.
class ZstdTexture final : public LevelOutput {
public:
    ZstdTexture(const NormalOptions& normal, const TextureOptions& options);
    ~ZstdTexture() override;
    bool start(const std::vector<TextureLevel>& levels, Error& error) override;
    bool write(int level, std::uint64_t offset, const std::uint8_t* data, std::size_t size, Error& error) override;
    bool finish(std::vector<TextureLevel>& levels, ByteSink& sink, Error& error);

private:
    struct Stream;
    NormalOptions normal_;
    TextureOptions options_;
    std::vector<std::unique_ptr<Stream>> streams_;  // by level
};

// The file of levels made by buildMipChain, in container (DDS or KTX2) with
// options' header and zstd, to sink in order.
bool writeTextureLevels(std::vector<TextureLevel>& levels, const NormalOptions& normal, const TextureOptions& options,
                        OutputFormat container, ByteSink& sink, Error& error);

// The whole texture of heights under normal and options, to sink.
bool writeTexture(const HeightView& heights, const NormalOptions& normal, const TextureOptions& options,
                  OutputFormat container, ByteSink& sink, Error& error);

// The whole texture of a float picture (see buildFloatMipChain), to sink.
bool writeFloatTexture(const Image& picture, HeightSource channel, bool invert, const NormalOptions& normal,
                       const TextureOptions& options, OutputFormat container, ByteSink& sink, Error& error);

}  // namespace bumpnorm
