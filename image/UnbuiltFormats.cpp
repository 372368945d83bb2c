// The readers of a build made without the JPEG, TIFF and OpenEXR libraries
// (the Windows build, whose toolchain has none of them yet): each format is
// still recognised by its signature, and refused with a message that says
// which build reads it.

#include "image/exr/ExrReader.h"
#include "image/jpeg/JpegReader.h"
#include "image/tiff/TiffReader.h"

namespace bumpnorm {
namespace {

bool refuseUnbuilt(const char* format, Image& image, Error& error) {
    image.clear();
    error = Error::format(std::string("a ") + format +
                          " file; this build of bumpnorm reads BMP, PNG and RAW heightmaps (the Linux build reads " +
                          format + " too)");
    return false;
}

}  // namespace

bool decodeJpeg(ByteSource&, Image& image, Error& error, const DecodeOptions&) {
    return refuseUnbuilt("JPEG", image, error);
}

bool decodeTiff(ByteSource&, Image& image, Error& error, const DecodeOptions&) {
    return refuseUnbuilt("TIFF", image, error);
}

bool decodeExr(ByteSource&, Image& image, Error& error, const DecodeOptions&) {
    return refuseUnbuilt("OpenEXR", image, error);
}

}  // namespace bumpnorm
