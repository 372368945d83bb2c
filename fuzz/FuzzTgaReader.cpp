// libFuzzer target: arbitrary bytes into the TGA reader (see FuzzFormatReader.h).

#include "formats/tga/TgaReader.h"
#include "fuzz/FuzzFormatReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bumpnorm::fuzzing::fuzzReader(bumpnorm::decodeTga, data, size);
}
