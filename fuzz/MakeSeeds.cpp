// Writes the seed corpora for the fuzz targets: small BMP files of every
// storage kind the reader knows, built with the test fixtures, and with
// further directories small TIFF, JPEG and EXR files written by their
// libraries in the layouts their readers take, and TGA files of every kind
// the TGA reader takes, built with the test fixtures. A seed that cannot be
// written whole ends the program with a message and a failure status: a seed
// of a header alone would leave the decoders behind it unfuzzed.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "../tests/BmpFixtures.h"
#include "../tests/TgaFixtures.h"

using namespace bumpnorm::testing;

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "make_seeds: %s: %s\n", path.c_str(), why.c_str());
    std::remove(path.c_str());
    std::exit(1);
}

void save(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name + ".bmp";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail(path, "cannot create the file");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) fail(path, "cannot write the file");
}

constexpr int kSide = 8;

struct TiffSeed {
    const char* name;
    std::uint16_t samples, bits, format, photometric, planar, compression, predictor;
    bool tiled;
    int pages;
};

void saveTiff(const std::string& dir, const TiffSeed& seed) {
    const std::string path = dir + "/" + seed.name + ".tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) fail(path, "libtiff cannot create the file");
    bool written = true;
    for (int page = 0; page < seed.pages; ++page) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kSide);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kSide);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, seed.samples);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, seed.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, seed.format);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, seed.photometric);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, seed.planar);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, seed.compression);
        if (seed.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, seed.predictor);
        const int colours = seed.photometric == PHOTOMETRIC_RGB ? 3 : 1;
        if (seed.samples > colours) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        const int planes = seed.planar == PLANARCONFIG_SEPARATE ? seed.samples : 1;
        const std::size_t pixelBytes = std::size_t{seed.bits} / 8 * (planes == 1 ? seed.samples : 1);
        if (seed.tiled) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
            std::vector<std::uint8_t> tile(pixelBytes * 16 * 16);
            for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 7);
            for (int p = 0; p < planes; ++p)
                written = TIFFWriteTile(tiff, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(p)) >= 0 && written;
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 3);
            std::vector<std::uint8_t> row(pixelBytes * kSide);
            for (int p = 0; p < planes; ++p)
                for (int r = 0; r < kSide; ++r) {
                    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 5 + r * 3);
                    if (seed.format == SAMPLEFORMAT_IEEEFP)
                        for (std::size_t i = 0; i + 4 <= row.size(); i += 4) {
                            const float v = static_cast<float>(i + r) / 64.0f;
                            std::memcpy(row.data() + i, &v, 4);
                        }
                    written = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(r),
                                                static_cast<std::uint16_t>(p)) == 1 &&
                              written;
                }
        }
        written = TIFFWriteDirectory(tiff) == 1 && written;
    }
    TIFFClose(tiff);
    if (!written) fail(path, "libtiff cannot write the pixels");
}

void saveJpeg(const std::string& dir, const char* name, bool grey, bool progressive, int sampling) {
    const std::string path = dir + "/" + name + ".jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail(path, "cannot create the file");
    // libjpeg's own error handler ends the program with a failure status.
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = 19;
    cinfo.image_height = 13;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (!grey) {
        cinfo.comp_info[0].h_samp_factor = sampling;
        cinfo.comp_info[0].v_samp_factor = sampling;
    }
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(19 * 3);
    for (unsigned r = 0; r < cinfo.image_height; ++r) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 11 + r * 17);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (std::ferror(f) != 0) {
        std::fclose(f);
        fail(path, "cannot write the file");
    }
    if (std::fclose(f) != 0) fail(path, "cannot write the file");
}

struct ExrChannel {
    const char* name;
    Imf::PixelType type;
};

// An EXR seed of 40 x 34 pixels: a picture large enough for the lossy
// compressions to compress its chunks rather than store them, written from
// slices of each channel's own type (the library converts none on writing).
void saveExr(const std::string& dir, const std::string& name, const std::vector<ExrChannel>& channels,
             Imf::Compression compression, bool tiled) {
    constexpr int kWidth = 40, kHeight = 34;
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(kWidth - 1, kHeight - 1));
    Imf::Header header(window, window);
    header.compression() = compression;
    std::vector<std::vector<half>> halves(channels.size(), std::vector<half>(kWidth * kHeight));
    std::vector<std::vector<float>> floats(channels.size(), std::vector<float>(kWidth * kHeight));
    std::vector<std::vector<unsigned>> uints(channels.size(), std::vector<unsigned>(kWidth * kHeight));
    Imf::FrameBuffer frame;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        header.channels().insert(channels[k].name, Imf::Channel(channels[k].type));
        for (int i = 0; i < kWidth * kHeight; ++i) {
            const float v = static_cast<float>(std::sin(0.3 * (i % kWidth) + 0.2 * (i / kWidth) + k) + 0.1 * (i % 3));
            halves[k][i] = half(v);
            floats[k][i] = v;
            uints[k][i] = static_cast<unsigned>(std::lround(std::fabs(v) * 1000));
        }
        char* data = channels[k].type == Imf::HALF    ? reinterpret_cast<char*>(halves[k].data())
                     : channels[k].type == Imf::FLOAT ? reinterpret_cast<char*>(floats[k].data())
                                                      : reinterpret_cast<char*>(uints[k].data());
        const std::size_t bytes = channels[k].type == Imf::HALF ? 2 : 4;
        frame.insert(channels[k].name, Imf::Slice(channels[k].type, data, bytes, bytes * kWidth));
    }
    const std::string path = dir + "/" + name + ".exr";
    try {
        if (tiled) {
            header.setTileDescription(Imf::TileDescription(32, 32, Imf::ONE_LEVEL));
            Imf::TiledOutputFile file(path.c_str(), header);
            file.setFrameBuffer(frame);
            file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
        } else {
            Imf::OutputFile file(path.c_str(), header);
            file.setFrameBuffer(frame);
            file.writePixels(kHeight);
        }
    } catch (const std::exception& e) {
        fail(path, e.what());
    }
}

void saveFormatSeeds(const std::string& tiffDir, const std::string& jpegDir, const std::string& exrDir) {
    const TiffSeed tiffs[] = {
        {"grey8", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, false, 1},
        {"white8-lzw", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 2, false, 1},
        {"rgb8-zip", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, 2, false, 1},
        {"rgba16-planes-tiles", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE, 1, true, 1},
        {"signed16-packbits", 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, 1, false, 1},
        {"float-predictor", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, 3, false, 1},
        {"greyalpha-pages", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 1, false, 2},
    };
    for (const TiffSeed& seed : tiffs) saveTiff(tiffDir, seed);
    saveJpeg(jpegDir, "grey", true, false, 1);
    saveJpeg(jpegDir, "rgb420", false, false, 2);
    saveJpeg(jpegDir, "rgb444-progressive", false, true, 1);
    // Every channel layout the reader treats its own way, in every
    // compression OpenEXR writes, in scanlines and in tiles.
    const std::pair<const char*, std::vector<ExrChannel>> layouts[] = {
        {"rgba-half", {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}}},
        {"rgbz-half", {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::HALF}}},
        {"y-half", {{"Y", Imf::HALF}}},
        {"y-float", {{"Y", Imf::FLOAT}}},
        {"rgb-uint", {{"R", Imf::UINT}, {"G", Imf::UINT}, {"B", Imf::UINT}}},
        {"mixed", {{"R", Imf::FLOAT}, {"G", Imf::HALF}, {"B", Imf::UINT}, {"A", Imf::HALF}}},
    };
    const std::pair<const char*, Imf::Compression> compressions[] = {
        {"none", Imf::NO_COMPRESSION}, {"rle", Imf::RLE_COMPRESSION},     {"zips", Imf::ZIPS_COMPRESSION},
        {"zip", Imf::ZIP_COMPRESSION}, {"piz", Imf::PIZ_COMPRESSION},     {"pxr24", Imf::PXR24_COMPRESSION},
        {"b44", Imf::B44_COMPRESSION}, {"b44a", Imf::B44A_COMPRESSION},   {"dwaa", Imf::DWAA_COMPRESSION},
        {"dwab", Imf::DWAB_COMPRESSION}};
    for (const auto& [layout, channels] : layouts)
        for (const auto& [compression, method] : compressions)
            for (const bool tiled : {false, true})
                saveExr(exrDir, std::string(layout) + "-" + compression + (tiled ? "-tiled" : ""), channels, method,
                        tiled);
}

// Every kind the TGA reader takes, stored and run-length encoded, in the
// origins, with an ID and a footer on some. False when a seed cannot be
// written whole.
bool saveTgaSeeds(const std::string& dir) {
    const RgbaPicture picture = patternPicture(9, 5);
    struct Seed {
        const char* name;
        TgaKind kind;
    };
    const Seed seeds[] = {
        {"grey8", tgaKind(TgaKind::kGrey, 8)},
        {"grey-alpha16-rle", tgaKind(TgaKind::kGreyAlpha, 16).packed().from(TgaOrigin::kTopLeft)},
        {"true15", tgaKind(TgaKind::kTrueColour, 15).from(TgaOrigin::kBottomRight)},
        {"true16-rle", tgaKind(TgaKind::kTrueColour, 16).packed(true)},
        {"true24", tgaKind(TgaKind::kTrueColour, 24).from(TgaOrigin::kTopLeft)},
        {"true24-rle", tgaKind(TgaKind::kTrueColour, 24).packed()},
        {"true32-rle", tgaKind(TgaKind::kTrueColour, 32).packed(true).from(TgaOrigin::kTopRight)},
        {"map15", tgaKind(TgaKind::kColourMapped, 15)},
        {"map16-rle", tgaKind(TgaKind::kColourMapped, 16).packed()},
        {"map24-first7", tgaKind(TgaKind::kColourMapped, 24).indices(8, 7)},
        {"map32-index16-rle", tgaKind(TgaKind::kColourMapped, 32).indices(16, 300).packed()},
    };
    bool whole = true;
    int n = 0;
    for (const Seed& seed : seeds) {
        TgaKind kind = seed.kind;
        if (n % 3 == 0) kind.id = "seed";
        TgaFixture f = tgaOf(picture, kind);
        f.footer = n % 2 == 1;
        ++n;
        const Bytes bytes = f.build();
        const std::string path = dir + "/" + seed.name + ".tga";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file != nullptr && std::fclose(file) != 0) whole = false;
        if (!written) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            whole = false;
        }
    }
    return whole;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: make_seeds BMP-DIRECTORY [TIFF-DIRECTORY JPEG-DIRECTORY EXR-DIRECTORY [TGA-DIRECTORY]]\n");
        return 2;
    }
    if (argc >= 5) saveFormatSeeds(argv[2], argv[3], argv[4]);
    if (argc == 6 && !saveTgaSeeds(argv[5])) return 1;
    const std::string dir = argv[1];
    const Rgb r{255, 0, 0}, g{0, 255, 0}, b{0, 0, 255};

    BmpFixture rgb24;
    rgb24.width = 3;
    rgb24.height = 2;
    rgb24.pixelData = storeRows24({{r, g, b}, {b, g, r}});
    save(dir, "rgb24", rgb24.build());
    rgb24.height = -2;
    save(dir, "rgb24-topdown", rgb24.build());

    for (const int bits : {1, 2, 4, 8}) {
        BmpFixture pal;
        pal.bitCount = static_cast<std::uint16_t>(bits);
        pal.width = 5;
        pal.height = 3;
        pal.palette = greyPalette(1 << bits);
        pal.clrUsed = static_cast<std::uint32_t>(pal.palette.size());
        pal.pixelData = Bytes(12, 0x5A);
        save(dir, "pal" + std::to_string(bits), pal.build());
    }
    BmpFixture core;
    core.biSize = 12;
    core.bitCount = 8;
    core.width = 2;
    core.height = 2;
    core.palette = greyPalette(4);
    core.pixelData = storeRows8({{0, 1}, {2, 3}});
    save(dir, "os2-core", core.build());

    BmpFixture rle8;
    rle8.bitCount = 8;
    rle8.compression = 1;
    rle8.width = 4;
    rle8.height = 3;
    rle8.palette = greyPalette(4);
    rle8.pixelData = {1, 1, 0, 2, 1, 1, 1, 2, 0, 0, 2, 3, 0, 3, 1, 2, 3, 0, 0, 1};
    save(dir, "rle8", rle8.build());
    BmpFixture rle4 = rle8;
    rle4.bitCount = 4;
    rle4.compression = 2;
    rle4.pixelData = {4, 0x12, 0, 0, 0, 3, 0x32, 0x10, 0, 2, 1, 0, 1, 0x33, 0, 1};
    save(dir, "rle4", rle4.build());
    // As encoders write odd widths: each row run out to 8 pixels, the last
    // row ended by an end of line.
    BmpFixture rle8Filler = rle8;
    rle8Filler.width = 5;
    rle8Filler.height = 2;
    rle8Filler.pixelData = {4, 1, 4, 2, 0, 0, 4, 3, 4, 0, 0, 0, 0, 1};
    save(dir, "rle8-filler", rle8Filler.build());

    BmpFixture bitfields;
    bitfields.bitCount = 16;
    bitfields.compression = 3;
    bitfields.width = 2;
    bitfields.height = 2;
    bitfields.masks = {0xF800, 0x07E0, 0x001F};
    bitfields.pixelData = {0x1F, 0xF8, 0xE0, 0x07, 0x00, 0x00, 0xFF, 0xFF};
    save(dir, "rgb565", bitfields.build());
    bitfields.bitCount = 32;
    bitfields.compression = 6;
    bitfields.biSize = 124;
    bitfields.masks = {};
    bitfields.pixelData = Bytes(16, 0x80);
    Bytes v5 = bitfields.build();
    // V5 header masks live inside the header, at file offset 54.
    setLe(v5, 54, 0x00FF0000, 4);
    setLe(v5, 58, 0x0000FF00, 4);
    setLe(v5, 62, 0x000000FF, 4);
    setLe(v5, 66, 0xFF000000, 4);
    save(dir, "rgba32-v5", v5);
    return 0;
}
