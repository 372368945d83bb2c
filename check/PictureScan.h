#pragma once

// One pass over a picture's rows, top first, that gathers every figure the
// check needs whatever the picture turns out to be: the decoded vectors'
// lengths and z, as stored and with z rebuilt from x and y; how grey it is;
// the heights' range, levels and terraces; the seams as vectors (both ways)
// and as heights; and the central window for the y convention. Memory grows
// with the picture's width, not its area: a picture streamed from its file
// is never held whole. The figures of a reading that cannot matter stop as
// soon as the rows say so (heights once more than 1% of the pixels are not
// grey, rebuilt vectors once the blue samples are not one value).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "check/Seams.h"
#include "check/Terraces.h"
#include "common/Image.h"

namespace bumpnorm::check {

// A length more than this far from 1 is off unit.
constexpr double kUnitTolerance = 0.03;
// Lengths within this fraction of the median count as one length.
constexpr double kSameLengthTolerance = 0.10;
// A picture is a heightmap when at least this fraction of its pixels is grey.
constexpr double kHeightmapMinGrey = 0.99;
// Blue samples are one value (a map of x and y alone) when at least this
// fraction of them are.
constexpr double kConstantBlueMin = 0.99;
// Vectors that are not unit length but are the means of unit vectors (a map
// resized, blurred or averaged): lengths between these.
constexpr double kMeanVectorMinLength = 0.35;
constexpr double kMeanVectorMaxLength = 1.1;

struct PictureLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int channels = 3;  // 1 grey, 2 grey and alpha, 3 red, green, blue, 4 with alpha
    int bitsPerSample = 8;  // 8 or 16
    // The variance of the noise in a decoded vector component: 0 for the
    // rounding of samples of the depth; more for a block encoding's.
    double noise = 0.0;
};

// Figures of the decoded vectors.
struct VectorFigures {
    double meanLength = 0.0;
    double medianLength = 0.0;
    double offUnit = 0.0;     // fraction more than kUnitTolerance off 1
    double negativeZ = 0.0;   // fraction with z more than one sample step below 0
    double sameLength = 0.0;  // fraction within kSameLengthTolerance of the median
    double meanVector = 0.0;  // fraction of lengths between kMeanVectorMinLength and kMeanVectorMaxLength
    double outward = 0.0;     // fraction with z above 0
};

struct ScanFigures {
    double grey = 0.0;  // fraction with red = green = blue
    VectorFigures stored;
    // With z rebuilt from x and y: present when the blue samples are one value.
    bool blueConstant = false;
    unsigned blue = 0;           // that value
    double rebuiltFits = 0.0;    // fraction whose x^2 + y^2 is at most 1 (within a step)
    VectorFigures rebuilt;
    SeamResult storedSeams;
    std::optional<SeamResult> rebuiltSeams;
    // As heights (red): present when the picture is grey enough to be a heightmap.
    std::optional<TerraceFigures> terraces;
    std::optional<SeamResult> heightSeams;
};

class PictureScan {
public:
    // Throws std::bad_alloc when memory runs out.
    explicit PictureScan(const PictureLayout& layout);
    ~PictureScan();
    PictureScan(const PictureScan&) = delete;
    PictureScan& operator=(const PictureScan&) = delete;

    // The next row: width pixels of channels samples (16-bit ones in the
    // machine's byte order).
    void addRow(const std::uint8_t* row);
    // After the last row.
    ScanFigures figures() const;
    // The central window of at most kMaxConventionSide a side, as red, green
    // and blue samples of the picture's depth; with rebuilt, blue holds z
    // rebuilt from x and y.
    Image window(bool rebuilt) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bumpnorm::check
