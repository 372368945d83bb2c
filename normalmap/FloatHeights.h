#pragma once

// Normal maps of float height pictures (96 or 128 bits per pixel: TIFF and
// EXR files of float samples). A sample v counts as 255 v height units, so
// that a map in 0..1 gives nearly the normals of the 8-bit map of the same
// picture. The arithmetic is fixed, for the same bytes everywhere:
//   height h = 255 v in double (255 (1 - v) with invert, 1 - v in double);
//   luma v = (0.2126 R + 0.7152 G) + 0.0722 B in double, max the largest;
//   x numerator: from 0, for the rows up, here and down in turn, add
//     weight x (h(left) - h(right)); y numerator: from 0, for the columns
//     left, here and right in turn, add weight x (h(down) - h(up)); the
//     weights are the kernel's (a, b, a), all in double;
//   each numerator is divided by the kernel's 8-bit divisor in double and
//     rounded to float, then unitNormalFromSlopes, y negated with yDown, and
//     encodeComponent or encodeComponent16;
//   the height as alpha: v (after invert or luma) clamped to 0..1, times
//     255 or 65535, rounded half up.

#include <cstdint>

#include "common/Image.h"
#include "normalmap/NormalOptions.h"

namespace bumpnorm {

struct UnitNormal;

// Refuses a picture whose height samples (only the channels the height rule
// reads) hold a not-a-number or an infinity, naming the first from the top
// left (column, row from 0), or a picture without the alpha asked for.
bool checkFloatHeights(const Image& picture, HeightSource channel, Error& error);

// The height sample v of pixel (column c) of a float picture row, by the
// rule: before 255 and invert are applied.
double floatHeightSample(const float* pixel, int channels, HeightSource channel);

// Fills normalMap, which must be empty, with the normal map of a float
// picture (see above), on up to `threads` threads (0: as many as the size
// repays); the bytes never depend on the count. checkFloatHeights first.
// False, with error set, for a bad picture or when memory runs out.
bool generateFloatNormalMap(const Image& picture, HeightSource channel, bool invert, const NormalOptions& options,
                            Image& normalMap, Error& error, unsigned threads = 0);

// Calls visit(r, normals, alphas) for the rows first .. end - 1 of a float
// picture (checkFloatHeights first), in order: normals holds the row's
// unit vectors before encoding (ny already negated with options.yDown), and
// alphas, with options.alphaHeight, the row's heights as alpha samples of
// options.depth bits (null without). The same arithmetic as
// generateFloatNormalMap. False when memory for the row window runs out.
using FloatUnitNormalRowVisitor = void (*)(void* context, int row, const UnitNormal* normals, const unsigned* alphas);
bool visitFloatUnitNormalRows(const Image& picture, HeightSource channel, bool invert, const NormalOptions& options,
                              int first, int end, FloatUnitNormalRowVisitor visit, void* context);

}  // namespace bumpnorm
