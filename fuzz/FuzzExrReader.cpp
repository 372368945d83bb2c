// libFuzzer target: arbitrary bytes into the EXR reader (see FuzzFormatReader.h).

#include "fuzz/FuzzFormatReader.h"
#include "formats/exr/ExrReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bumpnorm::fuzzing::fuzzReader(bumpnorm::decodeExr, data, size);
}
