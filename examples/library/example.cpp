// Makes a DirectX-style normal map of a PNG heightmap with the Sobel kernel.
#include <bumpnorm/bumpnorm.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HEIGHTMAP.png NORMALMAP.png\n", argv[0]);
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
    options.kernel = bumpnorm::SlopeKernel::kSobel;
    options.yDown = true;
    bumpnorm::Picture normals;
    status = bumpnorm::makeNormalMap(heights, options, normals);
    if (status) status = bumpnorm::writeNormalMap(normals, argv[2], options);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.message.c_str());
        return 1;
    }
    std::printf("bumpnorm %s wrote %s (%d x %d)\n", bumpnorm::version(), argv[2], normals.width(), normals.height());
    return 0;
}
