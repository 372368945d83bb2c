// Writes the red samples of a heightmap (BMP or PNG) as an 8-bit grey PNG,
// filtered with Paeth and deflated by zlib at its default level, as image
// editors save heightmaps: the batch benchmark's inputs.
//
//   grey_png INPUT OUTPUT

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/ImageFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void putBe32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
}

void putChunk(Bytes& out, const char* type, const Bytes& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, static_cast<std::uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: grey_png INPUT OUTPUT\n");
        return 2;
    }
    bumpnorm::Image picture;
    bumpnorm::Error error;
    if (!bumpnorm::readImage(argv[1], picture, error) || picture.bitsPerSample() != 8) {
        std::fprintf(stderr, "grey_png: cannot read '%s': %s\n", argv[1], error.message.c_str());
        return 1;
    }
    const auto width = static_cast<std::size_t>(picture.width);
    Bytes raw, previous(width, 0), current(width);
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const std::uint8_t* row = picture.row(r);
        for (std::size_t c = 0; c < width; ++c) current[c] = row[c * picture.pixelBytes()];
        raw.push_back(4);
        for (std::size_t c = 0; c < width; ++c) {
            const int left = c > 0 ? current[c - 1] : 0, up = previous[c], upLeft = c > 0 ? previous[c - 1] : 0;
            raw.push_back(static_cast<std::uint8_t>(current[c] - paeth(left, up, upLeft)));
        }
        previous.swap(current);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes deflated(size);
    compress2(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    deflated.resize(size);
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    putBe32(header, static_cast<std::uint32_t>(picture.width));
    putBe32(header, static_cast<std::uint32_t>(picture.height));
    header.insert(header.end(), {8, 0, 0, 0, 0});
    putChunk(file, "IHDR", header);
    putChunk(file, "IDAT", deflated);
    putChunk(file, "IEND", {});
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "grey_png: cannot write '%s'\n", argv[2]);
        return 1;
    }
    return 0;
}
