// Times writePng on a normal map read from a BMP file, for the deflate
// settings named on the command line, in memory (no file is written).
//
//   png_write_bench NORMALMAP.bmp THREADS RUNS SETTING...
//
// A SETTING is LIBRARY:LEVEL:STRATEGY:FILTER[:BANDROWS], for example
// zlib:6:default:up or isal:1:default:paeth:256 (LIBRARY zlib, isal, libdeflate or auto;
// STRATEGY default, filtered or rle; FILTER none, sub, up, paeth or minsum).
// Each prints the median wall time of RUNS encodes and the file's size. The
// bytes go to a sink that only counts them, so the time is the encode alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/ImageFile.h"
#include "formats/png/PngWriter.h"

namespace {

using namespace bumpnorm;

bool parseSetting(const std::string& text, PngWriteOptions& options) {
    static const std::map<std::string, PngDeflater> libraries = {
        {"auto", PngDeflater::kAuto}, {"zlib", PngDeflater::kZlib}, {"isal", PngDeflater::kIsal},
        {"libdeflate", PngDeflater::kLibdeflate}};
    static const std::map<std::string, ZlibStrategy> strategies = {
        {"default", ZlibStrategy::kDefault}, {"filtered", ZlibStrategy::kFiltered}, {"rle", ZlibStrategy::kRle}};
    static const std::map<std::string, PngFilter> filters = {{"none", PngFilter::kNone},
                                                             {"sub", PngFilter::kSub},
                                                             {"up", PngFilter::kUp},
                                                             {"paeth", PngFilter::kPaeth},
                                                             {"minsum", PngFilter::kMinimumSum}};
    std::vector<std::string> fields;
    std::stringstream in(text);
    for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
    if ((fields.size() != 4 && fields.size() != 5) || !libraries.count(fields[0]) || !strategies.count(fields[2]) ||
        !filters.count(fields[3]))
        return false;
    options.deflater = libraries.at(fields[0]);
    options.level = std::atoi(fields[1].c_str());
    options.strategy = strategies.at(fields[2]);
    options.filter = filters.at(fields[3]);
    if (fields.size() == 5) options.bandRows = std::atoi(fields[4].c_str());
    return true;
}

class CountingSink final : public ByteSink {
public:
    bool write(const ConstBytes* parts, std::size_t count, Error&) override {
        for (std::size_t i = 0; i < count; ++i) bytes += parts[i].size;
        return true;
    }
    std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: png_write_bench NORMALMAP.bmp THREADS RUNS SETTING...\n");
        return 2;
    }
    Image normalMap;
    Error error;
    if (!readImage(argv[1], normalMap, error)) {
        std::fprintf(stderr, "png_write_bench: %s\n", error.message.c_str());
        return 1;
    }
    // The file holds x, y, z; a normal-map record holds z, y, x.
    for (std::size_t i = 0; i < normalMap.byteCount(); i += 3) std::swap(normalMap.pixels[i], normalMap.pixels[i + 2]);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    const int runs = std::max(1, std::atoi(argv[3]));
    for (int a = 4; a < argc; ++a) {
        PngWriteOptions options;
        if (!parseSetting(argv[a], options)) {
            std::fprintf(stderr, "png_write_bench: bad setting '%s'\n", argv[a]);
            return 2;
        }
        options.threads = threads;
        std::vector<double> seconds;
        std::size_t bytes = 0;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            CountingSink sink;
            if (!writePng(normalMap, sink, options, error)) {
                std::fprintf(stderr, "png_write_bench: %s\n", error.message.c_str());
                return 1;
            }
            bytes = sink.bytes;
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%-30s threads %2u  %9.5f s  %11zu bytes\n", argv[a], threads, seconds[seconds.size() / 2], bytes);
        std::fflush(stdout);
    }
    return 0;
}
