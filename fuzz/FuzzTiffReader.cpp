// libFuzzer target: arbitrary bytes into the TIFF reader (see FuzzFormatReader.h).

#include "fuzz/FuzzFormatReader.h"
#include "formats/tiff/TiffReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bumpnorm::fuzzing::fuzzReader(bumpnorm::decodeTiff, data, size);
}
