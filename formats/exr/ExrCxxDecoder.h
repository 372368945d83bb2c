#pragma once

// The EXR decoder over OpenEXR's C++ library, for the files the library's C
// core cannot decode (DWAA and DWAB compression). A C++ library's names are
// mangled and its exceptions belong to its own C++ runtime, while the tool
// links its runtime statically: so the decoder is a module of its own,
// bumpnorm-openexr.so, linked against the C++ library, whose one C function
// the EXR reader loads when a file needs it (the Windows program, linked
// statically, calls it directly). No C++ object or exception crosses this
// interface.
//
// The reader has read and checked the header with the C core first; the
// decoder opens the file again with the C++ library, refuses it when the
// library sees another data window or other channels, and decodes the data
// window into the reader's record, each channel as 32-bit floats.

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || !defined(__GNUC__)
#define BUMPNORM_EXR_MODULE_EXPORT
#else
#define BUMPNORM_EXR_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The file's bytes, read through the reader's byte source.
struct BumpnormExrInput {
    void* user;
    // Reads up to size bytes at offset into buffer: the count read (fewer
    // only at the end of the file), or -1 when the source fails.
    int64_t (*read)(void* user, uint64_t offset, void* buffer, uint64_t size);
    uint64_t size;
};

// Where the decoder writes: the data window as the C core read it, and for
// each of up to four slots of a pixel (red, green, blue, alpha) the channel
// decoded into it, or null. Slot k of the pixel at column c and row r of the
// data window is the float at pixels + r * rowBytes + c * pixelBytes + 4 * k.
struct BumpnormExrPicture {
    int32_t minX, minY, width, height;
    const char* slotChannels[4];
    unsigned char* pixels;
    size_t pixelBytes;
    size_t rowBytes;
};

enum BumpnormExrResult {
    kBumpnormExrDecoded = 0,
    kBumpnormExrDamaged = 1,      // message says what the library found
    kBumpnormExrOutOfMemory = 2,  // the library could not allocate its buffers
    kBumpnormExrReadFailed = 3,   // the byte source failed: its error stands
    kBumpnormExrMismatch = 4,     // the C++ library reads another header
    kBumpnormExrTruncated = 5,    // the file ends before the data the library needs
};

// Decodes the whole data window; on failure writes a one-line reason, cut to
// messageSize bytes with its terminating zero, into message.
BUMPNORM_EXR_MODULE_EXPORT int bumpnorm_exr_decode_1(const struct BumpnormExrInput* input,
                                                     const struct BumpnormExrPicture* picture, char* message,
                                                     size_t messageSize);

#ifdef __cplusplus
}
#endif
