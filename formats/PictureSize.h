#pragma once

// The size checks every reader makes on a picture's header, before anything
// of the picture's size is allocated, with the same phrases for every format.

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/DecodeOptions.h"
#include "formats/FormatTable.h"
#include "common/Image.h"

namespace bumpnorm {

// Whether a width x height picture may be read under options: each side at
// most kMaxPictureSide (formats/FormatTable.h), the caller's bound
// (options.acceptSize) and at most
// options.maxPixels pixels.
bool checkPictureSize(std::uint64_t width, std::uint64_t height, const DecodeOptions& options, Error& error);

// Text from a file or a library made fit for a one-line message: control
// characters become '?', and it is cut after kMaxQuotedTextBytes bytes.
constexpr std::size_t kMaxQuotedTextBytes = 200;
std::string oneLine(std::string text);

}  // namespace bumpnorm
