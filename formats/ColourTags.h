#pragma once

// The colour-space declarations a picture file carries. They never change
// the samples read; a normal map's samples are vectors, so a declaration that
// its samples are sRGB colour tells how other programs will misread it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bumpnorm {

// bV4CSType / bV5CSType values of a BMP's V4 or V5 header.
constexpr std::uint32_t kBmpCalibratedRgb = 0;           // LCS_CALIBRATED_RGB
constexpr std::uint32_t kBmpSrgb = 0x73524742;           // LCS_sRGB, 'sRGB'
constexpr std::uint32_t kBmpWindowsColourSpace = 0x57696E20;  // LCS_WINDOWS_COLOR_SPACE, 'Win '
constexpr std::uint32_t kBmpProfileLinked = 0x4C494E4B;  // PROFILE_LINKED, 'LINK'
constexpr std::uint32_t kBmpProfileEmbedded = 0x4D424544;  // PROFILE_EMBEDDED, 'MBED'

struct ColourTags {
    // PNG chunks present before the image data.
    bool sRGB = false;
    bool gAMA = false;
    bool iCCP = false;
    bool cHRM = false;
    // A BMP V4 or V5 header's colour space; nothing for shorter headers.
    std::optional<std::uint32_t> bmpColourSpace;

    // The picture declares its samples sRGB colour.
    bool declaresSrgb() const { return sRGB || bmpColourSpace == kBmpSrgb; }
};

// The tags by name: "sRGB", "gAMA", "iCCP", "cHRM" for PNG chunks, and for a
// BMP its colour space as the format names it ("LCS_sRGB", ...).
std::vector<std::string> colourTagNames(const ColourTags& tags);

}  // namespace bumpnorm
