// The check's calls on a set of fixtures, with their scores, for tuning its
// thresholds and for docs/check.md: `build/tests/check_survey [SIZE]`.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CheckFixtures.h"

using namespace bumpnorm;
using namespace bumpnorm::testing;

namespace {

struct Outcome {
    int real = 0, realWrong = 0, realUndetermined = 0, none = 0, noneCalled = 0, cannot = 0, cannotCalled = 0;
    double lowestRealScore = 2, highestNoSurfaceScore = -1;
    double highestRealTurned = -1, lowestNoSurfaceTurned = 2;
};

const char* name(YConvention y) {
    return y == YConvention::kUp ? "up" : y == YConvention::kDown ? "down" : "undetermined";
}

// expected: a convention for maps of a surface; kUndetermined with
// noSurface for maps of none, without for maps that cannot tell.
void judge(const std::string& label, const RgbPicture& p, YConvention expected, bool noSurface, Outcome& o) {
    CheckReport r;
    checkNormalMap(p.view(), r);
    const char* mark = "";
    if (expected != YConvention::kUndetermined) {
        ++o.real;
        if (r.y == YConvention::kUndetermined) ++o.realUndetermined, mark = "  <-- undetermined";
        else if (r.y != expected) ++o.realWrong, mark = "  <-- WRONG";
        if (r.y != YConvention::kUndetermined) o.highestRealTurned = std::max(o.highestRealTurned, std::fabs(r.turnedScore));
        if (r.y != YConvention::kUndetermined)
            o.lowestRealScore = std::min(o.lowestRealScore, expected == YConvention::kUp ? r.yScore : -r.yScore);
    } else if (noSurface) {
        ++o.none;
        if (r.y != YConvention::kUndetermined) ++o.noneCalled, mark = "  <-- called";
        else if (!r.noSurface) mark = "  (not flagged)";
        o.highestNoSurfaceScore = std::max(o.highestNoSurfaceScore, std::fabs(r.yScore));
        o.lowestNoSurfaceTurned = std::min(o.lowestNoSurfaceTurned, std::fabs(r.turnedScore));
    } else {
        ++o.cannot;
        if (r.y != YConvention::kUndetermined) ++o.cannotCalled, mark = "  <-- called";
    }
    std::printf("%-52s %-12s expect %-12s score %+.3f turned %+.3f kind %d problems %zu%s\n", label.c_str(), name(r.y),
                noSurface ? "no surface" : name(expected), r.yScore, r.turnedScore, static_cast<int>(r.kind), r.problems.size(), mark);
    for (const CheckFinding& problem : r.problems) std::printf("    problem: %s\n", problem.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 256;
    Outcome o;
    const Shape shapes[] = {Shape::kBumps, Shape::kWaves, Shape::kRough, Shape::kRings, Shape::kBricks, Shape::kRamp};
    const SlopeKernel kernels[] = {SlopeKernel::kCentral, SlopeKernel::kSobel, SlopeKernel::kScharr};
    const double bumpiness[] = {1, 3, 10, 0.5};
    int index = 0;
    for (Shape shape : shapes)
        for (SlopeKernel kernel : kernels)
            for (int down = 0; down < 2; ++down, ++index) {
                const Surface s = makeSurface(shape, size, size, 7 + index);
                const int heightBits = index % 5 == 4 ? 16 : 8;
                NormalOptions options;
                options.kernel = kernel;
                options.yDown = down != 0;
                options.bumpiness = bumpiness[index % 4];
                options.depth = index % 3 == 2 ? 16 : 8;
                options.edges = index % 2 ? EdgeMode::kClamp : EdgeMode::kWrap;
                const RgbPicture map = toolNormalMap(heightPicture(s, heightBits), options);
                const YConvention y = down ? YConvention::kDown : YConvention::kUp;
                const std::string label = std::string("tool ") + shapeName(shape) + " k" +
                                          std::to_string(static_cast<int>(kernel)) + " b" +
                                          std::to_string(options.bumpiness).substr(0, 4) + " d" +
                                          std::to_string(options.depth) + " h" + std::to_string(heightBits);
                judge(label + (down ? " down" : " up"), map, y, false, o);
                const Turn turn = static_cast<Turn>(1 + index % 5);
                const bool surface = turn != Turn::kQuarter && turn != Turn::kTranspose;
                judge(label + " " + turnName(turn), turned(map, turn),
                      surface ? conventionAfter(y, turn) : YConvention::kUndetermined, !surface, o);
            }
    const Maker makers[] = {Maker::kForward, Maker::kBackward, Maker::kForwardBack, Maker::kForwardCentral, Maker::kPrewitt,
                            Maker::kSobel5,  Maker::kBlurred,  Maker::kAnalytic,    Maker::kDownsampled};
    const double reliefs[] = {40, 12, 100, 25};
    for (Maker maker : makers)
        for (int variant = 0; variant < 4; ++variant, ++index) {
            const Shape shape = shapes[index % 5];
            const bool down = variant % 2 == 1, negateX = variant == 2, wide = variant == 3;
            const RgbPicture map = otherMakerMap(shape, size, maker, reliefs[index % 4], down, negateX, wide ? 16 : 8,
                                                 100 + index);
            // Red that grows to the left reads as the other convention.
            YConvention y = down ? YConvention::kDown : YConvention::kUp;
            if (negateX) y = y == YConvention::kUp ? YConvention::kDown : YConvention::kUp;
            const std::string label = std::string(makerName(maker)) + " " + shapeName(shape) + (down ? " down" : " up") +
                                      (negateX ? " -x" : "") + (wide ? " 16-bit" : "");
            judge(label, map, y, false, o);
            if (variant == 0) judge(label + " quarter turn", turned(map, Turn::kQuarter), YConvention::kUndetermined, true, o);
            if (variant == 1) judge(label + " transposed", turned(map, Turn::kTranspose), YConvention::kUndetermined, true, o);
            if (variant == 2) judge(label + " mirrored down", turned(map, Turn::kMirrorY), YConvention::kUp, false, o);
        }
    // Lossy storage: every sample off by up to 2 or 6 steps; and gentle relief,
    // where rounding hides most of the slopes.
    for (int variant = 0; variant < 8; ++variant, ++index) {
        const Shape shape = shapes[variant % 6];
        const bool down = variant % 2 == 1;
        const bool gentle = variant >= 4;
        const int noise = variant < 2 ? 2 : 6;
        RgbPicture map = otherMakerMap(shape, size, variant % 3 == 0 ? Maker::kSobel5 : Maker::kForward,
                                       gentle ? 3.0 : 30.0, down, false, 8, 300 + index);
        std::mt19937 random(index);
        if (!gentle)
            for (int y = 0; y < map.height; ++y)
                for (int x = 0; x < map.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        map.set(x, y, c, std::clamp<int>(int(map.get(x, y, c)) + int(random() % (2 * noise + 1)) - noise, 0, 255));
        judge(std::string(gentle ? "gentle " : "noisy ±" + std::to_string(noise) + " ") + shapeName(shape) + (down ? " down" : " up"), map,
              down ? YConvention::kDown : YConvention::kUp, false, o);
    }
    const Shape flat[] = {Shape::kPlaid, Shape::kRidges, Shape::kPlane, Shape::kFlat};
    for (Shape shape : flat)
        for (int down = 0; down < 2; ++down, ++index) {
            NormalOptions options;
            options.yDown = down != 0;
            options.bumpiness = bumpiness[index % 4];
            const RgbPicture map = toolNormalMap(heightPicture(makeSurface(shape, size, size, index), 8), options);
            // Rounded to whole samples, the heights are no longer separable:
            // the terraces' edges run across both axes, and a call is fine
            // when it is right.
            CheckReport r;
            checkNormalMap(map.view(), r);
            const YConvention y = down ? YConvention::kDown : YConvention::kUp;
            judge(std::string("tool ") + shapeName(shape) + (down ? " down" : " up") + " (rounded heights)", map,
                  r.y == YConvention::kUndetermined ? YConvention::kUndetermined : y, false, o);
            judge(std::string("forward ") + shapeName(shape) + (down ? " down" : " up"),
                  otherMakerMap(shape, size, Maker::kForward, 30, down != 0, false, 8, index), YConvention::kUndetermined,
                  false, o);
        }
    {
        NormalOptions options;
        options.bumpiness = 2;
        const RgbPicture map = toolNormalMap(heightPicture(makeSurface(Shape::kBumps, size, size, 3), 8), options);
        judge("tool bumps scaled by 0.85", scaled(map, 0.85), YConvention::kUp, false, o);
    }
    for (int i = 0; i < 2; ++i) {
        judge("photo noise", photoNoise(size, 50 + i), YConvention::kUndetermined, false, o);
        judge("colour gradient", colourGradient(size, i), YConvention::kUndetermined, false, o);
    }
    std::printf("\nmaps of a surface: %d, wrong %d, undetermined %d, lowest score of those called %.3f\n", o.real, o.realWrong,
                o.realUndetermined, o.lowestRealScore);
    std::printf("maps of no surface: %d, called %d, highest |score| %.3f\n", o.none, o.noneCalled,
                o.highestNoSurfaceScore);
    std::printf("swapped scores: highest of the maps called %.3f, lowest of the maps of no surface %.3f\n",
                o.highestRealTurned, o.lowestNoSurfaceTurned);
    std::printf("pictures that cannot tell: %d, called %d\n", o.cannot, o.cannotCalled);
    return o.realWrong + o.noneCalled + o.cannotCalled == 0 ? 0 : 1;
}
