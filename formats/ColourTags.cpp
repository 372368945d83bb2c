#include "formats/ColourTags.h"

namespace bumpnorm {
namespace {

std::string bmpColourSpaceName(std::uint32_t type) {
    switch (type) {
        case kBmpCalibratedRgb:
            return "LCS_CALIBRATED_RGB";
        case kBmpSrgb:
            return "LCS_sRGB";
        case kBmpWindowsColourSpace:
            return "LCS_WINDOWS_COLOR_SPACE";
        case kBmpProfileLinked:
            return "PROFILE_LINKED";
        case kBmpProfileEmbedded:
            return "PROFILE_EMBEDDED";
        default:
            break;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = "colour space 0x";
    for (int shift = 28; shift >= 0; shift -= 4) name += kHex[(type >> shift) & 15];
    return name;
}

}  // namespace

std::vector<std::string> colourTagNames(const ColourTags& tags) {
    std::vector<std::string> names;
    if (tags.sRGB) names.push_back("sRGB");
    if (tags.gAMA) names.push_back("gAMA");
    if (tags.iCCP) names.push_back("iCCP");
    if (tags.cHRM) names.push_back("cHRM");
    if (tags.bmpColourSpace) names.push_back(bmpColourSpaceName(*tags.bmpColourSpace));
    return names;
}

}  // namespace bumpnorm
