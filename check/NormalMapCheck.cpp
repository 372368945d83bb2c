#include "check/NormalMapCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "check/Convention.h"

namespace bumpnorm::check {
namespace {

bool unitVectors(const VectorFigures& v) {
    return v.sameLength >= kNormalMapMinSameLength && v.medianLength >= kNormalMapMinLength &&
           v.medianLength <= kNormalMapMaxLength;
}

bool meanVectors(const VectorFigures& v) {
    return v.meanVector >= kMeanVectorMinShare && v.outward >= kMeanVectorMinShare;
}

// What the figures say the picture is; twoChannel when its z is rebuilt.
PictureKind kindOf(const ScanFigures& f, unsigned top, bool& twoChannel) {
    twoChannel = false;
    if (f.grey >= kHeightmapMinGrey && f.terraces) return PictureKind::kHeightmap;
    const bool unit = unitVectors(f.stored);
    const bool unitAsStored = unit && f.stored.offUnit <= kMaxOffUnit;
    if (f.blueConstant && f.rebuiltFits >= kTwoChannelMinFit && !(f.blue > top / 2 && unitAsStored)) {
        twoChannel = true;
        return PictureKind::kNormalMap;
    }
    if (unit || meanVectors(f.stored)) return PictureKind::kNormalMap;
    return PictureKind::kUnknown;
}

void checkNormalMapPicture(const PictureScan& scan, const ScanFigures& f, const ColourTags& tags,
                           CheckReport& report) {
    const VectorFigures& v = report.twoChannel ? f.rebuilt : f.stored;
    report.meanLength = v.meanLength;
    report.offUnit = v.offUnit;
    report.negativeZ = v.negativeZ;
    if (report.offUnit > kMaxOffUnit)
        report.problems.push_back({"not unit length: renormalise (mean length " + fixed(report.meanLength, 3) + ", " +
                                   percent(report.offUnit) + " of texels more than 3% off 1)"});
    if (report.negativeZ > kMaxNegativeZ)
        report.problems.push_back({percent(report.negativeZ) + " of texels point into the surface (z below 0)"});
    if (tags.declaresSrgb())
        report.problems.push_back(
            {"tagged as sRGB colour: programs that honour the tag will convert the vectors as colours; "
             "store the map without the tag"});
    if (report.twoChannel)
        report.notes.push_back({"a two-channel map whose z is rebuilt from x and y (blue " + std::to_string(f.blue) +
                                " in every texel)"});

    const Image window = scan.window(report.twoChannel);
    const ConventionFigures convention = judgeConvention(viewOf(window), report.meanLength);
    report.y = convention.y;
    report.yScore = convention.score;
    report.turnedScore = convention.turnedScore;
    report.yConfidence = convention.y == YConvention::kUndetermined ? 0.0 : std::fabs(convention.score);
    report.noSurface = convention.noSurface;
    if (convention.noSurface)
        report.problems.push_back({"the vectors are the slopes of no surface under either y convention (score " +
                                   fixed(convention.score, 2) + ", " + fixed(convention.turnedScore, 2) +
                                   " with x and y swapped): turned a quarter or transposed?"});

    const SeamResult seams = report.twoChannel ? *f.rebuiltSeams : f.storedSeams;
    report.tiles = seams.tiles;
    report.edgeRidge = seams.ridge;
    report.seamRise = seams.rise;
    if (seams.ridge) {
        report.problems.push_back({"a ridge along the edges (their slopes " + fixed(seams.ridgeSteepness, 1) +
                                       " times the next line's): made with wrapped neighbours from a heightmap "
                                       "that does not tile",
                                   CheckAdvice::kRemakeWithClampedEdges});
    } else if (!seams.tiles) {
        report.notes.push_back({"does not tile"});
    }
}

void checkHeightmapPicture(const ScanFigures& f, unsigned top, CheckReport& report) {
    const TerraceFigures& terraces = *f.terraces;
    report.heightLow = static_cast<double>(terraces.low) / top;
    report.heightHigh = static_cast<double>(terraces.high) / top;
    report.bitsUsed = std::log2(static_cast<double>(std::max<std::uint64_t>(terraces.levels, 1)));
    report.terraceShare = terraces.share;
    report.terraced = terraces.terraced;
    if (terraces.terraced)
        report.problems.push_back({"terraced heights (" + percent(terraces.share) +
                                       " of the sloping surface changes by at most " +
                                       fixed(kTerraceSteps, 0) + " steps a texel)",
                                   CheckAdvice::kConvertWithDequantize});
    report.tiles = f.heightSeams->tiles;
    if (!report.tiles) report.notes.push_back({"does not tile", CheckAdvice::kConvertWithClampedEdges});
}

struct FloatHeights {
    double low = 0.0, high = 0.0;
    std::uint64_t levels = 0;
    // Heights on a grid of at most 65536 levels are checked as those levels;
    // others as their place between the lowest and the highest.
    bool onGrid = false;
    double step = 1.0;
};

double finiteOr(float v, double otherwise) {
    return std::isfinite(v) ? static_cast<double>(v) : otherwise;
}

FloatHeights measureFloatHeights(const Image& picture) {
    FloatHeights h;
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    const std::size_t channels = static_cast<std::size_t>(picture.channels());
    const auto* samples = reinterpret_cast<const float*>(picture.pixels.get());
    std::vector<float> heights;
    heights.reserve(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        if (std::isfinite(samples[i * channels])) heights.push_back(samples[i * channels]);
    if (heights.empty()) return h;
    std::sort(heights.begin(), heights.end());
    h.low = heights.front();
    h.high = heights.back();
    h.levels = 1;
    double smallestGap = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < heights.size(); ++i)
        if (heights[i] != heights[i - 1]) {
            ++h.levels;
            smallestGap = std::min(smallestGap, static_cast<double>(heights[i]) - heights[i - 1]);
        }
    if (h.levels == 1 || h.levels > 65536) return h;
    // The gaps between distinct heights are whole multiples of the smallest
    // (within the rounding of floats): a grid, as heights of 8 or 16 bits
    // stored as floats are.
    const double span = h.high - h.low;
    if (span / smallestGap > 65535.5) return h;
    float previous = heights.front();
    for (const float v : heights) {
        if (v == previous) continue;
        const double steps = (static_cast<double>(v) - previous) / smallestGap;
        if (std::fabs(steps - std::round(steps)) > 0.01) return h;
        previous = v;
    }
    h.onGrid = true;
    h.step = smallestGap;
    return h;
}

}  // namespace

std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * fraction);
    return text;
}

std::string fixed(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

void reportScan(const PictureScan& scan, const PictureLayout& layout, const ColourTags& tags, CheckReport& report) {
    const std::string file = report.file;
    report = CheckReport{};
    report.file = file;
    report.width = layout.width;
    report.height = layout.height;
    report.bitsPerSample = layout.bitsPerSample;
    report.colourTags = colourTagNames(tags);

    const ScanFigures f = scan.figures();
    const unsigned top = layout.bitsPerSample == 16 ? 65535u : 255u;
    report.kind = kindOf(f, top, report.twoChannel);
    switch (report.kind) {
        case PictureKind::kNormalMap:
            checkNormalMapPicture(scan, f, tags, report);
            break;
        case PictureKind::kHeightmap:
            checkHeightmapPicture(f, top, report);
            break;
        case PictureKind::kUnknown:
            report.meanLength = f.stored.meanLength;
            report.offUnit = f.stored.offUnit;
            report.negativeZ = f.stored.negativeZ;
            report.tiles = f.storedSeams.tiles;
            report.problems.push_back({"neither a normal map nor a grey heightmap (" + percent(f.grey) +
                                       " of pixels grey; " + percent(f.stored.sameLength) +
                                       " of vectors within 10% of their median length " +
                                       fixed(f.stored.medianLength, 2) + ", " + percent(f.stored.meanVector) +
                                       " of lengths between " + fixed(kMeanVectorMinLength, 2) + " and " +
                                       fixed(kMeanVectorMaxLength, 2) + ")"});
            break;
    }
}

void checkPicture(const PictureView& picture, const ColourTags& tags, CheckReport& report, double noise) {
    if (picture.bitsPerSample == 32) {
        // A caller's floats, spread over red, green and blue as the readers
        // leave them.
        Image record;
        const bool alpha = picture.channels == 2 || picture.channels == 4;
        if (!record.allocate(picture.width, picture.height, alpha ? 128 : 96)) throw std::bad_alloc();
        const int out = record.channels();
        for (std::int32_t r = 0; r < picture.height; ++r) {
            const std::uint8_t* in = picture.data + picture.rowStride * r;
            auto* samples = reinterpret_cast<float*>(record.row(r));
            for (std::int32_t c = 0; c < picture.width; ++c, samples += out) {
                float pixel[4] = {};
                std::memcpy(pixel, in + sizeof(float) * static_cast<std::size_t>(c) * static_cast<std::size_t>(picture.channels),
                            sizeof(float) * static_cast<std::size_t>(picture.channels));
                const bool grey = picture.channels <= 2;
                samples[0] = pixel[0];
                samples[1] = grey ? pixel[0] : pixel[1];
                samples[2] = grey ? pixel[0] : pixel[2];
                if (alpha) samples[3] = pixel[grey ? 1 : 3];
            }
        }
        checkFloatPicture(record, tags, report);
        return;
    }
    const PictureLayout layout{picture.width, picture.height, picture.channels, picture.bitsPerSample, noise};
    PictureScan scan(layout);
    for (std::int32_t r = 0; r < picture.height; ++r) scan.addRow(picture.data + picture.rowStride * r);
    reportScan(scan, layout, tags, report);
}

void checkFloatPicture(const Image& picture, const ColourTags& tags, CheckReport& report) {
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    const std::size_t channels = static_cast<std::size_t>(picture.channels());
    const auto* samples = reinterpret_cast<const float*>(picture.pixels.get());
    std::uint64_t grey = 0;
    bool belowZero = false;
    for (std::size_t i = 0; i < pixels; ++i) {
        const float* p = samples + i * channels;
        grey += p[0] == p[1] && p[1] == p[2];
        belowZero = belowZero || p[0] < 0.0f || p[1] < 0.0f || p[2] < 0.0f;
    }
    const bool heights = static_cast<double>(grey) >= kHeightmapMinGrey * static_cast<double>(pixels);

    FloatHeights h;
    if (heights) h = measureFloatHeights(picture);
    const PictureLayout layout{picture.width, picture.height, heights ? 1 : 3, 16, 0.0};
    PictureScan scan(layout);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(layout.channels));
    const double span = h.high - h.low;
    for (std::int32_t r = 0; r < picture.height; ++r) {
        const auto* in = reinterpret_cast<const float*>(picture.row(r));
        for (std::int32_t c = 0; c < picture.width; ++c) {
            const float* p = in + static_cast<std::size_t>(c) * channels;
            if (heights) {
                const double v = finiteOr(p[0], h.low) - h.low;
                const double level = h.onGrid ? v / h.step : span > 0.0 ? v / span * 65535.0 : 0.0;
                row[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(std::clamp(std::lround(level), 0L, 65535L));
            } else {
                for (std::size_t k = 0; k < 3; ++k) {
                    const double v = finiteOr(p[k], 0.0);
                    const double encoded = belowZero ? (v + 1.0) / 2.0 : v;
                    row[static_cast<std::size_t>(c) * 3 + k] =
                        static_cast<std::uint16_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 65535.0));
                }
            }
        }
        scan.addRow(reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    reportScan(scan, layout, tags, report);
    report.bitsPerSample = 32;
    if (report.kind == PictureKind::kHeightmap) {
        report.heightLow = h.low;
        report.heightHigh = h.high;
        report.bitsUsed = std::log2(static_cast<double>(std::max<std::uint64_t>(h.levels, 1)));
        // Heights on no grid have no steps to be terraced by.
        if (!h.onGrid && report.terraced) {
            report.terraced = false;
            report.problems.erase(std::remove_if(report.problems.begin(), report.problems.end(),
                                                 [](const CheckFinding& finding) {
                                                     return finding.advice == CheckAdvice::kConvertWithDequantize;
                                                 }),
                                  report.problems.end());
        }
    }
}

PictureView viewOf(const Image& image) {
    PictureView view;
    view.data = image.pixels.get();
    view.width = image.width;
    view.height = image.height;
    view.rowStride = static_cast<std::ptrdiff_t>(image.rowBytes());
    view.channels = image.channels();
    view.bitsPerSample = image.bitsPerSample();
    return view;
}

}  // namespace bumpnorm::check
