// Makes an engine's RGBA8 normal texture of a heightmap: red x, green y,
// blue z and the height in alpha (for parallax mapping), in the order a
// graphics API uploads them, for example
//     glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texture.width(), texture.height(), 0, GL_RGBA,
//                  GL_UNSIGNED_BYTE, texture.data());
// Here the texture's bytes go to a raw file instead.
#include <bumpnorm/bumpnorm.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HEIGHTMAP TEXTURE.rgba\n", argv[0]);
        return 2;
    }
    bumpnorm::Picture heights;
    bumpnorm::Status status = bumpnorm::readHeightmap(argv[1], heights);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }

    bumpnorm::Options options;
    options.bumpiness = 2.0;
    options.order = bumpnorm::SampleOrder::kXyz;  // generated in this order: no swap afterwards
    options.alphaHeight = true;
    bumpnorm::Picture texture;
    status = bumpnorm::makeNormalMap(heights, options, texture);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }

    std::FILE* file = std::fopen(argv[2], "wb");
    const bool written =
        file != nullptr && std::fwrite(texture.data(), 1, texture.byteCount(), file) == texture.byteCount();
    if (file != nullptr && std::fclose(file) != 0) return 1;
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%d x %d RGBA8, %zu bytes\n", texture.width(), texture.height(), texture.byteCount());
    return 0;
}
