#include "check/NormalMapCheck.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "check/Convention.h"
#include "check/PictureStats.h"
#include "check/Seams.h"
#include "check/Terraces.h"
#include "formats/ImageFile.h"
#include "formats/bmp/BmpWriter.h"

namespace bumpnorm::check {
namespace {

std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * fraction);
    return text;
}

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

PictureKind kindOf(const PictureStats& stats) {
    if (stats.grey >= kHeightmapMinGrey) return PictureKind::kHeightmap;
    if (stats.sameLength >= kNormalMapMinSameLength && stats.medianLength >= kNormalMapMinLength &&
        stats.medianLength <= kNormalMapMaxLength)
        return PictureKind::kNormalMap;
    return PictureKind::kUnknown;
}

void checkNormalMapPicture(const PictureView& picture, const ColourTags& tags, CheckReport& report) {
    if (report.offUnit > kMaxOffUnit)
        report.problems.push_back({"the vectors are not unit length: mean length " + fixed(report.meanLength, 3) + ", " +
                                   percent(report.offUnit) + " of texels more than 3% off 1"});
    if (report.negativeZ > kMaxNegativeZ)
        report.problems.push_back({percent(report.negativeZ) + " of texels point into the surface (z below 0)"});
    if (tags.declaresSrgb())
        report.problems.push_back(
            {"tagged as sRGB colour: programs that honour the tag will convert the vectors as colours; "
             "store the map without the tag"});

    const ConventionFigures convention = judgeConvention(picture, report.meanLength);
    report.y = convention.y;
    report.yScore = convention.score;
    report.turnedScore = convention.turnedScore;
    report.yConfidence = convention.y == YConvention::kUndetermined ? 0.0 : std::fabs(convention.score);
    report.noSurface = convention.noSurface;
    if (convention.noSurface)
        report.problems.push_back(
            {"the vectors are the slopes of no surface under either y convention: "
             "turned a quarter or transposed?"});

    const SeamResult seams = checkSeams(picture, SeamValues::kVectors);
    report.tiles = seams.tiles;
    report.edgeRidge = seams.ridge;
    if (seams.ridge) {
        report.problems.push_back(
            {"a ridge along the edges: made with wrapped neighbours from a heightmap that does not tile",
             CheckAdvice::kRemakeWithClampedEdges});
    } else if (!seams.tiles) {
        report.notes.push_back({"does not tile"});
    }
}

void checkHeightmapPicture(const PictureView& picture, CheckReport& report) {
    const TerraceFigures terraces = measureTerraces(picture);
    report.terraced = terraces.terraced;
    if (terraces.terraced)
        report.problems.push_back({"terraced heights (" + percent(terraces.equal) +
                                       " of neighbours equal, nearly every change one step)",
                                   CheckAdvice::kConvertWithDequantize});
    const SeamResult seams = checkSeams(picture, SeamValues::kHeights);
    report.tiles = seams.tiles;
    if (!seams.tiles) report.notes.push_back({"does not tile", CheckAdvice::kConvertWithClampedEdges});
}

}  // namespace

void checkPicture(const PictureView& picture, const ColourTags& tags, CheckReport& report) {
    const std::string file = report.file;
    report = CheckReport{};
    report.file = file;
    report.width = picture.width;
    report.height = picture.height;
    report.bitsPerSample = picture.bitsPerSample;
    report.colourTags = colourTagNames(tags);

    const PictureStats stats = measurePicture(picture);
    report.meanLength = stats.meanLength;
    report.offUnit = stats.offUnit;
    report.negativeZ = stats.negativeZ;
    report.kind = kindOf(stats);
    switch (report.kind) {
        case PictureKind::kNormalMap:
            checkNormalMapPicture(picture, tags, report);
            break;
        case PictureKind::kHeightmap:
            checkHeightmapPicture(picture, report);
            break;
        case PictureKind::kUnknown:
            report.tiles = checkSeams(picture, SeamValues::kVectors).tiles;
            report.problems.push_back({"neither a normal map nor a grey heightmap"});
            break;
    }
}

bool checkFile(const std::string& path, CheckReport& report, Error& error) {
    report = CheckReport{};
    report.file = path;
    Image image;
    ColourTags tags;
    DecodeOptions decode;
    // The bound the tool reads pictures under when it writes BMP.
    decode.acceptSize = acceptSizeForBmpOutput;
    if (!readImage(path, image, error, decode, tags)) return false;
    try {
        checkPicture(viewOf(image), tags, report);
    } catch (const std::bad_alloc&) {
        error = Error::outOfMemory(image.width, image.height);
        return false;
    }
    return true;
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
