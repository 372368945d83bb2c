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
// The reader reads and checks the header with the C core and finds every
// chunk of the picture's first level where the file says it is. The C++
// library then never parses the file's own header, whose attributes it
// would allocate at any size the file gives them: the decoder writes a
// header of its own from what the C core read, with the chunks' offsets
// laid out after it, and has the library read that file, whose chunks are
// the file's own bytes (leader and data) read through the reader's source.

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

// A channel as the C core read it: its name, its OpenEXR pixel type (0 uint,
// 1 half, 2 float) and B44's perceptually linear flag. Every channel is
// sampled at every pixel.
struct BumpnormExrChannel {
    const char* name;
    int32_t type;
    int32_t linear;
};

// A chunk of the file: its leader and data, offset and size bytes of it.
struct BumpnormExrChunk {
    uint64_t offset;
    uint64_t size;
};

// The picture's layout: its data window, compression (OpenEXR's number),
// scanline or tiled storage with the tiles' size, its channels in the
// file's order, and its chunks in the order of the offset table (rows of
// scanlines from the top; tiles of the first level, rows from the top).
struct BumpnormExrLayout {
    int32_t minX, minY, width, height;
    int32_t compression;
    int32_t tiled;
    uint32_t tileWidth, tileHeight;
    const struct BumpnormExrChannel* channels;
    size_t channelCount;
    const struct BumpnormExrChunk* chunks;
    size_t chunkCount;
};

// Where the decoder writes: for each of up to four slots of a pixel (red,
// green, blue, alpha) the name of the channel decoded into it, or null.
// Slot k of the pixel at column c and row r of the data window is the float
// at pixels + r * rowBytes + c * pixelBytes + 4 * k.
struct BumpnormExrPicture {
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
    kBumpnormExrTruncated = 4,    // a chunk runs past the end of the file
};

// Decodes the whole data window; on failure writes a one-line reason, cut to
// messageSize bytes with its terminating zero, into message.
BUMPNORM_EXR_MODULE_EXPORT int bumpnorm_exr_decode_1(const struct BumpnormExrInput* input,
                                                     const struct BumpnormExrLayout* layout,
                                                     const struct BumpnormExrPicture* picture, char* message,
                                                     size_t messageSize);

#ifdef __cplusplus
}
#endif
