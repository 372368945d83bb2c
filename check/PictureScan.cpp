/*
 * Gathers the figures of a picture in one pass, a row at a time, so the whole picture need not be
 * held. Each row is unpacked into channel buffers and fed to the vectors as stored, to the heights
 * and to the vectors with z rebuilt; the last two readings are dropped for good once the counts
 * rule them out. A central window is copied on the way for the convention test. Rows must come in
 * order from the top, and the figures hold only after the last one, as shares are taken of the
 * full texel count.
 */
#include "check/PictureScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "check/Convention.h"

namespace bumpnorm::check {
namespace {

// Lengths are counted in bins this wide, from 0 to the longest decoded
// vector (the square root of 3), for the median.
constexpr int kLengthBins = 4096;
constexpr double kLongestLength = 1.7320508075688772;

// The figures of one reading of the vectors, as the rows arrive.
struct VectorTally {
    // The extra bin takes a vector of the longest length, whose index comes out as 4096 itself.
    std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(kLengthBins + 1, 0);
    double lengthSum = 0.0, rowLengthSum = 0.0;
    std::uint64_t offUnit = 0, negativeZ = 0, meanVector = 0, outward = 0;

    // step is one sample step of the decoded range. In 8 bits a blue of 127 decodes to -0.0039 and
    // is not counted as negative, while 126 decodes to -0.0118, beyond the step of 0.0078, and is.
    void add(double length, double z, double step) {
        rowLengthSum += length;
        offUnit += std::fabs(length - 1.0) > kUnitTolerance;
        negativeZ += z < -step;
        meanVector += length >= kMeanVectorMinLength && length <= kMeanVectorMaxLength;
        outward += z > 0.0;
        ++bins[static_cast<std::size_t>(std::min(length / kLongestLength, 1.0) * kLengthBins)];
    }
    // Has to follow each row, or its lengths are missing from the mean. Summing rows apart also
    // limits the rounding lost in a large total.
    void closeRow() {
        lengthSum += rowLengthSum;
        rowLengthSum = 0.0;
    }

    // The median is the centre of the first bin at which the running count reaches half the
    // texels, so it is good to half a bin: lengths of 1 fall in bin 2364, whose centre is 0.99986.
    // The share near the median needs a second walk, as its bounds are known only then, and takes
    // each bin whole by its centre.
    VectorFigures figures(double count) const {
        VectorFigures f;
        f.meanLength = lengthSum / count;
        f.offUnit = static_cast<double>(offUnit) / count;
        f.negativeZ = static_cast<double>(negativeZ) / count;
        f.meanVector = static_cast<double>(meanVector) / count;
        f.outward = static_cast<double>(outward) / count;
        std::uint64_t seen = 0;
        int medianBin = 0;
        const double half = count / 2.0;
        for (; medianBin <= kLengthBins; ++medianBin) {
            seen += bins[static_cast<std::size_t>(medianBin)];
            if (static_cast<double>(seen) >= half) break;
        }
        f.medianLength = (medianBin + 0.5) * kLongestLength / kLengthBins;
        const double low = f.medianLength * (1.0 - kSameLengthTolerance);
        const double high = f.medianLength * (1.0 + kSameLengthTolerance);
        std::uint64_t same = 0;
        for (int b = 0; b <= kLengthBins; ++b) {
            const double centre = (b + 0.5) * kLongestLength / kLengthBins;
            if (centre >= low && centre <= high) same += bins[static_cast<std::size_t>(b)];
        }
        f.sameLength = static_cast<double>(same) / count;
        return f;
    }
};

// The variance of a decoded component's noise: the layout's, or the
// rounding of a sample (uniform over one step of 2 / top).
double noiseOf(const PictureLayout& layout, unsigned top) {
    const double step = 2.0 / top;
    // With 8 bits and no noise given, the step is 0.00784 and the variance about 0.0000051.
    return layout.noise > 0.0 ? layout.noise : step * step / 12.0;
}

}  // namespace

struct PictureScan::State {
    PictureLayout layout;
    // Declared ahead of the scans because their initialisers use it, and members are initialised
    // in the order of declaration.
    unsigned top = 255;
    double count = 0.0;
    std::int32_t row = 0;
    std::vector<unsigned> red, green, blue;
    // Scratch for one row, refilled for each reading, so a seam scan must be given it before the
    // next reading overwrites it.
    std::vector<Texel> texels;

    std::uint64_t grey = 0;
    VectorTally stored;
    SeamScan storedSeams;

    // Rebuilt z: kept while the blue samples are the first row's most
    // common one.
    bool rebuiltOn = true;
    unsigned blueValue = 0;
    std::uint64_t otherBlue = 0, rebuiltFits = 0;
    std::unique_ptr<VectorTally> rebuilt;
    std::unique_ptr<SeamScan> rebuiltSeams;

    // Heights: kept while the picture may still be a heightmap.
    bool heightsOn = true;
    std::unique_ptr<TerraceScan> terraces;
    std::unique_ptr<SeamScan> heightSeams;

    // The window for the convention.
    std::int32_t windowLeft = 0, windowTop = 0;
    Image window;

    explicit State(const PictureLayout& l)
        : layout(l),
          top(l.bitsPerSample == 16 ? 65535u : 255u),
          count(static_cast<double>(l.width) * static_cast<double>(l.height)),
          red(static_cast<std::size_t>(l.width)),
          green(static_cast<std::size_t>(l.width)),
          blue(static_cast<std::size_t>(l.width)),
          texels(static_cast<std::size_t>(l.width)),
          storedSeams(l.width, l.height, SeamValues::kVectors, 2.0 / top, noiseOf(l, top)),
          rebuilt(std::make_unique<VectorTally>()),
          rebuiltSeams(std::make_unique<SeamScan>(l.width, l.height, SeamValues::kVectors, 2.0 / top, noiseOf(l, top))),
          terraces(std::make_unique<TerraceScan>(l.width, l.height, top)),
          heightSeams(std::make_unique<SeamScan>(l.width, l.height, SeamValues::kHeights, 1.0 / top, 0.0)) {
        // A width of 4000 keeps 1024 texels from column 1488; a picture within the limit is kept
        // whole, with offsets of 0.
        const std::int32_t w = std::min(l.width, kMaxConventionSide), h = std::min(l.height, kMaxConventionSide);
        windowLeft = (l.width - w) / 2;
        windowTop = (l.height - h) / 2;
        if (!window.allocate(w, h, l.bitsPerSample == 16 ? 48 : 24)) throw std::bad_alloc();
    }

    // Pictures of one or two channels repeat their first sample in all three buffers, so later
    // code sees them as grey. Alpha is skipped.
    void readSamples(const std::uint8_t* data) {
        const auto width = static_cast<std::size_t>(layout.width);
        const auto channels = static_cast<std::size_t>(layout.channels);
        const bool greyPixels = layout.channels < 3;
        for (std::size_t c = 0; c < width; ++c) {
            unsigned s[3];
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t index = c * channels + (greyPixels ? 0 : k);
                if (layout.bitsPerSample == 16) {
                    std::uint16_t v;
                    std::memcpy(&v, data + 2 * index, sizeof v);
                    s[k] = v;
                } else {
                    s[k] = data[index];
                }
            }
            red[c] = s[0], green[c] = s[1], blue[c] = s[2];
        }
    }

    void keepWindowRow(std::int32_t r) {
        if (r < windowTop || r >= windowTop + window.height) return;
        std::uint8_t* out = window.row(r - windowTop);
        for (std::int32_t c = 0; c < window.width; ++c) {
            const auto from = static_cast<std::size_t>(windowLeft + c);
            const unsigned s[3] = {red[from], green[from], blue[from]};
            for (int k = 0; k < 3; ++k) {
                const std::size_t index = static_cast<std::size_t>(c) * 3 + static_cast<std::size_t>(k);
                if (layout.bitsPerSample == 16) {
                    const auto v = static_cast<std::uint16_t>(s[k]);
                    std::memcpy(out + 2 * index, &v, sizeof v);
                } else {
                    out[index] = static_cast<std::uint8_t>(s[k]);
                }
            }
        }
    }

    void addRow(const std::uint8_t* data) {
        const std::int32_t r = row++;
        readSamples(data);
        keepWindowRow(r);
        const auto width = static_cast<std::size_t>(layout.width);
        const double scale = 2.0 / top;
        // A z of 0 is stored as the sample just below the middle, which
        // decodes half a step below 0: negative means more than one step below.
        const double step = scale;

        if (r == 0) {
            // The first row's most common blue sample is the candidate.
            std::vector<unsigned> sorted(blue);
            std::sort(sorted.begin(), sorted.end());
            std::size_t best = 0;
            for (std::size_t i = 0, run = 0; i < sorted.size(); ++i) {
                // Equal samples lie together after sorting, so the longest run wins: 0 0 7 7 7 9
                // gives 7. On a tie the lower value stays, as only a longer run replaces it.
                run = i > 0 && sorted[i] == sorted[i - 1] ? run + 1 : 1;
                if (run > best) best = run, blueValue = sorted[i];
            }
        }

        std::uint64_t rowGrey = 0, rowOtherBlue = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const double x = scale * red[c] - 1.0, y = scale * green[c] - 1.0, z = scale * blue[c] - 1.0;
            const double length = std::sqrt(x * x + y * y + z * z);
            stored.add(length, z, step);
            rowGrey += red[c] == green[c] && green[c] == blue[c];
            texels[c] = Texel{{x, y, z}};
            rowOtherBlue += blue[c] != blueValue;
        }
        stored.closeRow();
        grey += rowGrey;
        otherBlue += rowOtherBlue;
        storedSeams.addRow(texels.data());

        // The limit is taken from the whole picture, not from the rows so far. The count of pixels
        // that are not grey never falls, so once it passes the limit the final share must be too
        // low, and dropping the reading early loses no heightmap.
        const double allowed = (1.0 - kHeightmapMinGrey) * count;
        if (heightsOn && static_cast<double>(static_cast<std::uint64_t>(r + 1) * width - grey) > allowed) {
            heightsOn = false;
            terraces.reset();
            heightSeams.reset();
        }
        if (heightsOn) {
            terraces->addRow(red.data());
            // Scaled to 0 to 1, which matches the step of 1 / top given to heightSeams.
            for (std::size_t c = 0; c < width; ++c) texels[c] = Texel{{red[c] / static_cast<double>(top), 0.0, 0.0}};
            heightSeams->addRow(texels.data());
        }

        if (rebuiltOn && static_cast<double>(otherBlue) > (1.0 - kConstantBlueMin) * count) {
            rebuiltOn = false;
            rebuilt.reset();
            rebuiltSeams.reset();
        }
        if (rebuiltOn) {
            // Allows one sample step beyond the unit circle for rounding: in 8 bits planar may
            // reach about 1.0157.
            const double fit = (1.0 + step) * (1.0 + step);
            for (std::size_t c = 0; c < width; ++c) {
                const double x = scale * red[c] - 1.0, y = scale * green[c] - 1.0;
                const double planar = x * x + y * y;
                const double z = std::sqrt(std::max(0.0, 1.0 - planar));
                rebuiltFits += planar <= fit;
                // Inside the unit circle the rebuilt vector has length 1 by construction; outside
                // it z is 0 and the planar length remains. x = y = 0.9 gives 1.27, which counts as
                // off unit length.
                rebuilt->add(std::max(1.0, std::sqrt(planar)), z, step);
                texels[c] = Texel{{x, y, z}};
            }
            rebuilt->closeRow();
            rebuiltSeams->addRow(texels.data());
        }
    }
};

PictureScan::PictureScan(const PictureLayout& layout) : state_(std::make_unique<State>(layout)) {}
// Defined here because destroying the owned State needs its full definition above.
PictureScan::~PictureScan() = default;

void PictureScan::addRow(const std::uint8_t* row) {
    state_->addRow(row);
}

// A dropped reading leaves its fields at their defaults, which is how kindOf can tell that it was
// ruled out.
ScanFigures PictureScan::figures() const {
    const State& s = *state_;
    ScanFigures f;
    f.grey = static_cast<double>(s.grey) / s.count;
    f.stored = s.stored.figures(s.count);
    f.storedSeams = s.storedSeams.result();
    if (s.rebuiltOn) {
        f.blueConstant = true;
        f.blue = s.blueValue;
        f.rebuiltFits = static_cast<double>(s.rebuiltFits) / s.count;
        f.rebuilt = s.rebuilt->figures(s.count);
        f.rebuiltSeams = s.rebuiltSeams->result();
    }
    if (s.heightsOn) {
        f.terraces = s.terraces->result();
        f.heightSeams = s.heightSeams->result();
    }
    return f;
}

// Works on a copy, so the scan keeps the stored samples and can be asked for either version. The
// rebuilt one overwrites just the blue samples, with a z computed from red and green.
Image PictureScan::window(bool rebuilt) const {
    const State& s = *state_;
    Image copy;
    if (!copy.allocate(s.window.width, s.window.height, s.window.bitsPerPixel)) throw std::bad_alloc();
    std::memcpy(copy.pixels.get(), s.window.pixels.get(), s.window.byteCount());
    if (!rebuilt) return copy;
    const double top = s.top, scale = 2.0 / top;
    const bool wide = s.layout.bitsPerSample == 16;
    for (std::int32_t r = 0; r < copy.height; ++r) {
        std::uint8_t* row = copy.row(r);
        for (std::int32_t c = 0; c < copy.width; ++c) {
            unsigned v[2];
            for (int k = 0; k < 2; ++k) {
                const std::size_t index = static_cast<std::size_t>(c) * 3 + static_cast<std::size_t>(k);
                if (wide) {
                    std::uint16_t sample;
                    std::memcpy(&sample, row + 2 * index, sizeof sample);
                    v[k] = sample;
                } else {
                    v[k] = row[index];
                }
            }
            const double x = scale * v[0] - 1.0, y = scale * v[1] - 1.0;
            const double z = std::sqrt(std::max(0.0, 1.0 - x * x - y * y));
            // The inverse of the decoding above. As z lies in 0 to 1, an 8-bit sample runs from
            // 128 (127.5 rounded up) to 255.
            const auto sample = static_cast<unsigned>(std::lround((z + 1.0) / 2.0 * top));
            const std::size_t index = static_cast<std::size_t>(c) * 3 + 2;
            if (wide) {
                const auto w = static_cast<std::uint16_t>(sample);
                std::memcpy(row + 2 * index, &w, sizeof w);
            } else {
                row[index] = static_cast<std::uint8_t>(sample);
            }
        }
    }
    return copy;
}

}  // namespace bumpnorm::check
