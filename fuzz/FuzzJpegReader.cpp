// libFuzzer target: arbitrary bytes into the JPEG reader (see FuzzFormatReader.h).

#include "fuzz/FuzzFormatReader.h"
#include "formats/jpeg/JpegReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bumpnorm::fuzzing::fuzzReader(bumpnorm::decodeJpeg, data, size);
}
