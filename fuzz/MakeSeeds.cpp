// Writes the seed corpus for the fuzz target: small BMP files of every
// storage kind the reader knows, built with the test fixtures.

#include <cstdio>
#include <string>

#include "../tests/BmpFixtures.h"

using namespace bumpnorm::testing;

namespace {

void save(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name + ".bmp";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 2;
    }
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
