#pragma once

// The TGA reader (formats/tga/TgaFormat.h has the layout and the limits).
//
// It reads image types 1, 2 and 3 and their run-length encoded forms 9, 10
// and 11: 8-bit grey and 16-bit grey + alpha; 15, 16, 24 and 32-bit colour
// (blue, green, red, then alpha); 8 and 16-bit indices into a colour map of
// 15, 16, 24 or 32-bit entries, the index of the map's first entry being
// ColorMapFirstEntry. The rows may be stored bottom row or top row first,
// and left to right or right to left. 5-bit samples widen as
// floor(v x 255 / 31); the 16-bit colour's top bit (an attribute, not alpha)
// is ignored, and so are the descriptor's attribute bit count, the origin
// fields, the image ID's bytes and whatever follows the pixels (the TGA 2.0
// extension area and footer). Run-length packets may run on from one row to
// the next, and a last packet that runs past the picture's end is cut
// there. Alpha is the fourth byte of 32-bit colours and map entries, and the
// second of 16-bit grey.
//
// Refused as not a TGA file: a colour map type other than 0 and 1, and an
// image type the format does not define. Refused as kinds it does not read:
// image type 0 (no picture), Huffman-compressed types 32 and 33, interleaved
// rows, depths other than those above, and colour map entries of other
// sizes. Refused as damaged: a side of 0, a colour-mapped picture without a
// colour map or with an empty one, and an index outside the map. Refused as
// truncated: a file that ends inside the header, the image ID, the colour
// map or the pixels; the size the header claims is checked against the
// file's (for run-length data, the fewest bytes that can hold the picture)
// before anything of the picture's size is allocated, and so are the limits
// every reader sets (formats/PictureSize.h).

#include <cstddef>
#include <cstdint>

#include "common/Image.h"
#include "formats/DecodeOptions.h"
#include "io/ByteSource.h"

namespace bumpnorm {

// Decodes a TGA file into an empty record of red, green, blue triples, top
// row first (grey repeated in the three). With options.keepAlpha and a file
// that stores alpha, the record holds red, green, blue, alpha (32 bits per
// pixel). On failure the record stays empty and error says why.
bool decodeTga(ByteSource& source, Image& image, Error& error, const DecodeOptions& options = {});
bool decodeTga(const std::uint8_t* data, std::size_t size, Image& image, Error& error,
               const DecodeOptions& options = {});

}  // namespace bumpnorm
