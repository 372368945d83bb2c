// Writes a tileable heightmap as an 8-bit grey or 24-bit BMP: smooth rolling
// terrain, a few domes and a ring, and a little noise. Every feature wraps
// around the edges, so the picture tiles and so does its normal map.
//
//   make_heightmap OUTPUT [WIDTH HEIGHT [BITS [NOISE]]]
//
// BITS is 8 or 24 (default 8); NOISE is the noise amplitude in height steps
// (default 3). The same arguments always give the same file. An OUTPUT that
// begins with '-' (--help, -h) is refused with the usage line rather than
// written: to write a file of such a name, give it a directory, as in ./-h.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Distance along a wrapped axis of length n.
double wrappedDelta(double a, double b, double n) {
    double d = std::fabs(a - b);
    return std::fmin(d, n - d);
}

std::uint32_t nextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::vector<std::uint8_t> makeHeights(int width, int height, double noise) {
    std::vector<std::uint8_t> heights(static_cast<std::size_t>(width) * height);
    struct Dome {
        double x, y, radius, lift;
    };
    const Dome domes[] = {{0.25, 0.30, 0.12, 70}, {0.70, 0.65, 0.16, 60}, {0.80, 0.20, 0.07, 50}};
    std::uint32_t state = 0x9E3779B9u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            double h =
                96 + 24 * std::sin(2 * kPi * u) * std::cos(2 * kPi * 2 * v) + 12 * std::sin(2 * kPi * (3 * u + v));
            for (const Dome& d : domes) {
                const double dx = wrappedDelta(u, d.x, 1) / d.radius, dy = wrappedDelta(v, d.y, 1) / d.radius;
                const double r2 = dx * dx + dy * dy;
                if (r2 < 1) h += d.lift * std::sqrt(1 - r2);
            }
            const double ring = std::hypot(wrappedDelta(u, 0.3, 1) - 0, wrappedDelta(v, 0.75, 1)) / 0.15;
            h += 40 * std::exp(-40 * (ring - 1) * (ring - 1));
            h += noise * ((nextRandom(state) % 2001) / 1000.0 - 1);
            heights[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(std::lround(std::fmin(255, std::fmax(0, h))));
        }
    }
    return heights;
}

void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool writeBmp(const std::string& path, const std::vector<std::uint8_t>& heights, int width, int height, int bits) {
    const std::uint32_t paletteBytes = bits == 8 ? 1024 : 0;
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * bits + 31) / 32 * 4;
    const std::uint32_t offset = 54 + paletteBytes;
    std::vector<std::uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    putLe(header, offset + stride * height, 4);
    putLe(header, 0, 4);
    putLe(header, offset, 4);
    putLe(header, 40, 4);
    putLe(header, width, 4);
    putLe(header, height, 4);
    putLe(header, 1, 2);
    putLe(header, bits, 2);
    for (int i = 0; i < 6; ++i) putLe(header, 0, 4);
    for (std::uint32_t i = 0; i < paletteBytes / 4; ++i) putLe(header, i * 0x010101u, 4);

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    std::vector<std::uint8_t> row(stride, 0);
    for (int y = height - 1; y >= 0 && ok; --y) {
        const std::uint8_t* h = &heights[static_cast<std::size_t>(y) * width];
        for (int x = 0; x < width; ++x) {
            if (bits == 8) {
                row[x] = h[x];
            } else {
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = h[x];
            }
        }
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // There are no options: a first argument that looks like one is a
    // mistake, not the name of the picture to write.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: make_heightmap OUTPUT [WIDTH HEIGHT [BITS [NOISE]]]\n");
        return 2;
    }
    const int width = argc > 3 ? std::atoi(argv[2]) : 256;
    const int height = argc > 3 ? std::atoi(argv[3]) : 256;
    const int bits = argc > 4 ? std::atoi(argv[4]) : 8;
    const double noise = argc > 5 ? std::atof(argv[5]) : 3;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || (bits != 8 && bits != 24)) {
        std::fprintf(stderr, "make_heightmap: WIDTH and HEIGHT must be 1 to 16384 and BITS 8 or 24\n");
        return 2;
    }
    if (!writeBmp(argv[1], makeHeights(width, height, noise), width, height, bits)) {
        std::fprintf(stderr, "make_heightmap: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
