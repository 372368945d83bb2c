/*
 * Checks the BMP decoder against small files built in memory, comparing pixels for files it must
 * accept and messages for files it must refuse. A test describes a picture as a BmpFixture,
 * build() turns it into bytes, decodeBmp reads them, and rowsOf turns the result back into colours
 * to compare with rows written top row first. Fixture rows are in file order instead, so a
 * bottom-up picture lists its rows reversed between input and expectation. The tests share no
 * mutable state and can run in any order; the last one goes through real paths with loadBmp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "ImageSupport.h"
#include "TestSupport.h"
#include "formats/bmp/BmpReader.h"
#include "formats/bmp/BmpWriter.h"

namespace bumpnorm::testing {
namespace {

// Black also stands for pixels that a run-length stream leaves undefined, so the run-length
// palettes below leave it out.
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// The record's pixels as rows of colours, top row first.
std::vector<std::vector<Rgb>> rowsOf(const Image& image) {
    // The outer vector gets its full height up front because the loop indexes rows[r]; the inner
    // ones grow by push_back.
    std::vector<std::vector<Rgb>> rows(static_cast<std::size_t>(image.height));
    for (int r = 0; r < image.height; ++r)
        for (int c = 0; c < image.width; ++c) {
            // Steps 3 bytes per pixel, so this helper fits 24-bit images. On a 32-bit image it
            // would drift by one sample per pixel, which is why the alpha test compares raw bytes
            // instead.
            const std::uint8_t* p = image.row(r) + 3 * c;
            rows[r].push_back({p[0], p[1], p[2]});
        }
    return rows;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. After
// a failure the image is still returned, so a caller has to cope with an empty one.
Image decodeOrFail(const Bytes& file, const DecodeOptions& options = {}) {
    Image image;
    Error error;
    EXPECT_TRUE(decodeBmp(file.data(), file.size(), image, error, options)) << error.message;
    return image;
}

// One accepted file and its expected picture. The fixture holds rows in file order while rows is
// top row first, so a bottom-up case has the two reversed.
struct Decoded {
    std::string name;
    BmpFixture fixture;
    std::vector<std::vector<Rgb>> rows;  // expected, top row first
};

// Each case reads as 24-bit red, green, blue triples.
void expectDecodesWith(const DecodeOptions& options, const std::vector<Decoded>& cases) {
    for (const Decoded& c : cases) {
        // Adds the case name to failures reported inside this loop, since the assertions share the
        // same source lines for the whole table.
        SCOPED_TRACE(c.name);
        const Image image = decodeOrFail(c.fixture.build(), options);
        // A fatal failure returns from this helper alone: the remaining cases are skipped, but the
        // calling test goes on.
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.bitsPerPixel, 24);
        EXPECT_EQ(rowsOf(image), c.rows);
    }
}

// Decodes with default options, so alpha is dropped where a file stores it.
void expectDecodes(const std::vector<Decoded>& cases) {
    expectDecodesWith({}, cases);
}

// Neither the order nor the number of rows is derived from height. The caller lists fileRows as
// stored and keeps width and height in step with them; a negative height just marks that order as
// top-down.
BmpFixture rgb24(std::int32_t width, std::int32_t height, const std::vector<std::vector<Rgb>>& fileRows) {
    BmpFixture f;
    f.width = width;
    f.height = height;
    f.pixelData = storeRows24(fileRows);
    return f;
}

// The pixel data comes already packed and padded, so the same helper serves 1, 2, 4 and 8 bits as
// well as run-length streams.
BmpFixture indexed(std::uint16_t bits, std::int32_t width, std::int32_t height, std::vector<Rgb> palette,
                   Bytes pixelData) {
    BmpFixture f;
    f.bitCount = bits;
    f.width = width;
    f.height = height;
    // Has to be read before the palette is moved from on the next line, or the count would no
    // longer be the caller's.
    f.clrUsed = static_cast<std::uint32_t>(palette.size());
    f.palette = std::move(palette);
    f.pixelData = std::move(pixelData);
    return f;
}

TEST(BmpReader, ReadsUncompressedRowsInEitherOrder) {
    // The 12-byte header has no colour count, so build() drops clrUsed and writes 3-byte entries.
    // The pixels start at 14 + 12 + 4 * 3 = 38, which leaves room for 4 entries, not 256.
    BmpFixture core = indexed(8, 2, 2, {kRed, kGreen, kBlue, kWhite}, storeRows8({{2, 1}, {0, 3}}));
    core.biSize = 12;
    // Index 15 is the last valid one in a 16-entry palette, so this also probes the upper bound.
    BmpFixture shortPalette = indexed(8, 3, 1, greyPalette(16), storeRows8({{0, 7, 15}}));
    BmpFixture fullPalette = shortPalette;
    // A count of 0 means the full palette for the bit depth, here 256 entries, so the file has to
    // carry that many.
    fullPalette.clrUsed = 0;
    fullPalette.palette = greyPalette(256);
    BmpFixture gap = rgb24(1, 1, {{kGreen}});
    // 54 is the 14-byte file header plus the 40-byte info header. build() fills the 10 bytes
    // between with zeros, so a reader that ignored the offset would find black instead of green.
    gap.offBits = 54 + 10;  // pixel data need not follow the headers directly
    // Rows wider than the 16-pixel steps of grey palettes, with a tail: one
    // palette is grey throughout, the other has one colour among the greys.
    std::vector<std::uint8_t> wideIndices;
    // The largest index is 36 * 7 = 252, so nothing wraps at 256. A width of 37 makes two steps of
    // 16 pixels and a tail of 5.
    for (int c = 0; c < 37; ++c) wideIndices.push_back(static_cast<std::uint8_t>(c * 7));
    std::vector<Rgb> almostGrey = greyPalette(256);
    // Index 14 occurs at column 2, as 2 * 7, so the red entry really shows in the row. Treating
    // this palette as grey would give 14, 14, 14 there.
    almostGrey[14] = kRed;
    std::vector<Rgb> wideGrey, wideAlmostGrey;
    for (std::uint8_t i : wideIndices) {
        wideGrey.push_back({i, i, i});
        wideAlmostGrey.push_back(almostGrey[i]);
    }
    // Packed indices start at the high bits: 0b10110000 reads 1, 0, 1, 1, 0, 0, 0, 0 and 0x21
    // reads 2, then 1. In the filler case 5 pixels take 15 bytes, so one 0xEE byte follows each
    // row; a reader that did not skip it would shift the second row by one sample.
    expectDecodes({
        {"24-bit bottom-up", rgb24(2, 2, {{kBlue, kGreen}, {kRed, kWhite}}), {{kRed, kWhite}, {kBlue, kGreen}}},
        {"24-bit top-down", rgb24(2, -2, {{kRed, kWhite}, {kBlue, kGreen}}), {{kRed, kWhite}, {kBlue, kGreen}}},
        {"24-bit with row filler",
         rgb24(5, 2, {{kRed, kRed, kRed, kRed, kBlue}, {kGreen, kWhite, kWhite, kWhite, kWhite}}),
         {{kGreen, kWhite, kWhite, kWhite, kWhite}, {kRed, kRed, kRed, kRed, kBlue}}},
        {"24-bit after a gap", gap, {{kGreen}}},
        {"8-bit grey, short palette", shortPalette, {{{0, 0, 0}, {7, 7, 7}, {15, 15, 15}}}},
        {"8-bit grey, 256 entries", fullPalette, {{{0, 0, 0}, {7, 7, 7}, {15, 15, 15}}}},
        {"8-bit grey, wide rows", indexed(8, 37, 1, greyPalette(256), storeRows8({wideIndices})), {wideGrey}},
        {"8-bit almost grey, wide rows", indexed(8, 37, 1, almostGrey, storeRows8({wideIndices})), {wideAlmostGrey}},
        {"8-bit colour, top-down",
         indexed(8, 3, -2, {kRed, kGreen, kBlue}, storeRows8({{0, 1, 2}, {2, 2, 0}})),
         {{kRed, kGreen, kBlue}, {kBlue, kBlue, kRed}}},
        {"8-bit, 12-byte header", core, {{kRed, kWhite}, {kBlue, kGreen}}},
        {"1-bit",
         indexed(1, 10, 1, {kBlack, kWhite}, {0b10110000, 0b01000000, 0, 0}),
         {{kWhite, kBlack, kWhite, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kWhite}}},
        {"2-bit",
         indexed(2, 5, 1, {kBlack, kRed, kGreen, kBlue}, {0b00011011, 0b10000000, 0, 0}),
         {{kBlack, kRed, kGreen, kBlue, kGreen}}},
        {"4-bit", indexed(4, 3, 1, {kRed, kGreen, kBlue}, {0x21, 0x00, 0, 0}), {{kBlue, kGreen, kRed}}},
    });
}

TEST(BmpReader, ReadsDirectColourMasks) {
    auto direct = [](std::uint16_t bits, std::uint32_t compression, std::vector<std::uint32_t> masks, Bytes data) {
        BmpFixture f;
        f.bitCount = bits;
        // Taken from the data before it is moved and padded below. Two bytes at 16 bits give width
        // 1; counting after padding to 4 bytes would give 2.
        f.width = static_cast<std::int32_t>(data.size() / (bits / 8));
        f.compression = compression;
        f.masks = std::move(masks);
        f.pixelData = std::move(data);
        while (f.pixelData.size() % 4) f.pixelData.push_back(0);
        return f;
    };
    // Pixels are little-endian: 0x1F, 0x7C is 0x7C1F, with red 31, green 0 and blue 31. In 5-6-5 a
    // green of 1 scales to round(255 / 63) = 4. The full-width mask yields 0x7FFFFFFF, just under
    // half of the range, so it rounds to 127; that product with 255 needs more than 32 bits.
    expectDecodes({
        {"16-bit default 5-5-5", direct(16, 0, {}, {0x1F, 0x7C, 0xE0, 0x03}), {{{255, 0, 255}, {0, 255, 0}}}},
        {"16-bit 5-6-5",
         direct(16, 3, {0xF800, 0x07E0, 0x001F}, {0x20, 0x00, 0x1F, 0xF8}),
         {{{0, 4, 0}, {255, 0, 255}}}},
        // A 3-bit channel of 5 scales to round(5 * 255 / 7) = 182, a 1-bit one
        // to 255; a zero mask gives 0.
        {"16-bit odd widths", direct(16, 3, {0x0007, 0x0008, 0x0000}, {0x0D, 0x00}), {{{182, 255, 0}}}},
        {"32-bit default 8-8-8, top byte unused", direct(32, 0, {}, {0x10, 0x20, 0x30, 0x99}), {{{0x30, 0x20, 0x10}}}},
        // 10-bit channels: 1023 -> 255, 512 -> round(512 * 255 / 1023) = 128, 1 -> 0.
        {"32-bit 10-10-10",
         direct(32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0x01, 0x00, 0xF8, 0x3F}),
         {{{255, 128, 0}}}},
        {"32-bit full-width mask", direct(32, 3, {0xFFFFFFFF, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F}), {{{127, 0, 0}}}},
        {"32-bit alpha bit-fields",
         direct(32, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {1, 2, 3, 4}),
         {{{3, 2, 1}}}},
    });
}

// Files that declare alpha: BI_ALPHABITFIELDS, or BI_BITFIELDS with an alpha
// mask in a header of 56 bytes or more. Most of their pixels have alpha 0, as
// image editors write transparent areas.
struct AlphaCase {
    std::string name;
    BmpFixture fixture;
    // Four bytes per pixel, with colour samples as stored and not multiplied by alpha.
    Bytes rgba;  // the one row's red, green, blue, alpha samples
};

// Feeds both alpha tests, so the same files are read once with alpha dropped and once with it
// kept.
std::vector<AlphaCase> filesWithAlpha() {
    auto direct = [](std::uint32_t biSize, std::uint16_t bits, std::uint32_t compression,
                     std::vector<std::uint32_t> masks, Bytes data) {
        BmpFixture f;
        // Also decides where the masks go: behind a 40-byte header, or inside a longer one. Both
        // place them at file offset 54. Four masks take 16 bytes, so they exactly fill a 56-byte
        // header, while build() pads a 124-byte one with zeros.
        f.biSize = biSize;
        f.bitCount = bits;
        f.width = static_cast<std::int32_t>(data.size() / (bits / 8));
        f.compression = compression;
        (biSize == 40 ? f.masks : f.headerMasks) = std::move(masks);
        f.pixelData = std::move(data);
        while (f.pixelData.size() % 4) f.pixelData.push_back(0);
        return f;
    };
    // Listed as red, green, blue, alpha, the order in which masks are stored. Bytes 1, 2, 3, 0
    // form 0x00030201, which gives red 3, green 2, blue 1 and alpha 0.
    const std::vector<std::uint32_t> argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    // In the 16-bit case, bytes 0x10, 0x7C form 0x7C10: alpha bit 0, red 31, green 0 and blue 16,
    // which scales to round(16 * 255 / 31) = 132. The next pixel, 0x83E0, has the alpha bit set
    // and green 31.
    return {
        // 1-5-5-5: (31, 0, 16) transparent, (0, 31, 0) opaque.
        {"16-bit alpha bit-fields",
         direct(40, 16, 6, {0x7C00, 0x03E0, 0x001F, 0x8000}, {0x10, 0x7C, 0xE0, 0x83}),
         {255, 0, 132, 0, 0, 255, 0, 255}},
        {"32-bit alpha bit-fields", direct(40, 32, 6, argb, {1, 2, 3, 0, 4, 5, 6, 0}), {3, 2, 1, 0, 6, 5, 4, 0}},
        {"32-bit bit-fields, 56-byte header",
         direct(56, 32, 3, argb, {1, 2, 3, 0, 4, 5, 6, 0x80}),
         {3, 2, 1, 0, 6, 5, 4, 0x80}},
        // 4-bit alpha in the low bits: 0 and 8 scale to 0 and round(8 * 255 / 15) = 136.
        {"32-bit bit-fields, V5 header",
         direct(124, 32, 3, {0xFF000000, 0x00FF0000, 0x0000FF00, 0x0000000F}, {0x00, 9, 8, 7, 0x08, 0, 0, 0xFF}),
         {7, 8, 9, 0, 0xFF, 0, 0, 136}},
    };
}

TEST(BmpReader, ReadsTheStoredColourWhateverTheAlpha) {
    std::vector<Decoded> cases;
    for (const AlphaCase& c : filesWithAlpha()) {
        std::vector<Rgb> row;
        // Steps over the fourth sample. A pixel with alpha 0 must still yield its stored colour,
        // not black or a blend.
        for (std::size_t i = 0; i < c.rgba.size(); i += 4) row.push_back({c.rgba[i], c.rgba[i + 1], c.rgba[i + 2]});
        cases.push_back({c.name, c.fixture, {row}});
    }
    expectDecodes(cases);
}

TEST(BmpReader, KeepsAlphaAsAFourthSampleWhenAskedAndStored) {
    DecodeOptions keep;
    keep.keepAlpha = true;
    for (const AlphaCase& c : filesWithAlpha()) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.fixture.build();
        Image image;
        Error error;
        // Fatal, because the checks below would mean nothing on an image that was not decoded.
        ASSERT_TRUE(decodeBmp(file.data(), file.size(), image, error, keep)) << error.message;
        EXPECT_EQ(image.bitsPerPixel, 32);
        // Compares the samples directly, since rowsOf assumes 3 bytes per pixel.
        EXPECT_EQ(pixelBytes(image), c.rgba);
    }
    // Without an alpha mask there is no alpha to keep, whatever the top byte
    // of a 32-bit pixel holds.
    BmpFixture noMask;
    // Compression stays 0, so the default 8-8-8 layout applies and 0x55 belongs to no channel.
    noMask.bitCount = 32;
    noMask.pixelData = {1, 2, 3, 0x55};
    BmpFixture threeMasks = noMask;
    // Bit-fields with a 40-byte header carry three masks and none for alpha, so 0x55 is unused
    // here too.
    threeMasks.compression = 3;
    threeMasks.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    const BmpFixture grey = indexed(8, 2, 1, greyPalette(4), storeRows8({{3, 1}}));
    // The helper also expects 24 bits per pixel, so asking for alpha must not add a fourth sample
    // to files that store none.
    expectDecodesWith(keep, {
                                {"32-bit, no masks", noMask, {{{3, 2, 1}}}},
                                {"32-bit, three masks", threeMasks, {{{3, 2, 1}}}},
                                {"8-bit grey", grey, {{{3, 3, 3}, {1, 1, 1}}}},
                                {"24-bit", rgb24(1, 1, {{kGreen}}), {{kGreen}}},
                            });
}

// A picture of 4 x 3 pixels whose RLE stream leaves some pixels undefined.
TEST(BmpReader, ReadsRunLengthEncodedData) {
    auto rle = [](std::uint16_t bits, std::int32_t width, std::int32_t height, Bytes stream) {
        // Index 0 is red, so a pixel the stream sets to index 0 can be told from an undefined one,
        // which is expected black.
        BmpFixture f = indexed(bits, width, height, {kRed, kGreen, kBlue, kWhite}, std::move(stream));
        // Type 1 is RLE8 and type 2 is RLE4; each goes with its own bit depth.
        f.compression = bits == 8 ? 1 : 2;
        return f;
    };
    const Rgb o = kBlack;  // left undefined by the stream
    // Streams start at the bottom row. In the RLE8 delta case, one green pixel leaves x = 1, y =
    // 0; the delta 1, 1 moves to x = 2, y = 1 for one blue; end of line starts row 2, which gets
    // two whites. A literal of 3 bytes is followed by a pad byte to keep the stream even, whereas
    // an RLE4 literal of 3 pixels fills 2 bytes and needs none.
    expectDecodes({
        {"RLE8 runs and end of line",
         rle(8, 4, 2, {4, 1, 0, 0, 2, 2, 2, 3, 0, 1}),
         {{kBlue, kBlue, kWhite, kWhite}, {kGreen, kGreen, kGreen, kGreen}}},
        {"RLE8 absolute mode with padding",
         rle(8, 4, 1, {0, 3, 1, 2, 3, 0, 1, 0, 0, 1}),
         {{kGreen, kBlue, kWhite, kRed}}},
        {"RLE8 delta and early ends",
         rle(8, 4, 3, {1, 1, 0, 2, 1, 1, 1, 2, 0, 0, 2, 3, 0, 1}),
         {{kWhite, kWhite, o, o}, {o, o, kBlue, o}, {kGreen, o, o, o}}},
        {"RLE4 alternating runs", rle(4, 4, 1, {4, 0x12, 0, 1}), {{kGreen, kBlue, kGreen, kBlue}}},
        {"RLE4 absolute mode", rle(4, 4, 1, {0, 3, 0x32, 0x10, 1, 0x00, 0, 1}), {{kWhite, kBlue, kGreen, kRed}}},
        {"RLE4 delta", rle(4, 4, 2, {0, 2, 3, 1, 1, 0x33, 0, 1}), {{o, o, o, kWhite}, {o, o, o, o}}},
    });
}

// Encoders run each row out to its stored width, a multiple of 4 pixels, and
// may end the last row with an end of line. Pixels past the row's end are
// dropped, never wrapped onto the next row, and the stream goes on.
TEST(BmpReader, DropsRunLengthPixelsPastTheRowsEnd) {
    // The width is the visible one, so a stream may hold more pixels per row than this.
    auto rle = [](std::uint16_t bits, std::int32_t width, std::int32_t height, Bytes stream) {
        BmpFixture f = indexed(bits, width, height, {kRed, kGreen, kBlue, kWhite}, std::move(stream));
        f.compression = bits == 8 ? 1 : 2;
        return f;
    };
    const Rgb o = kBlack;  // left undefined by the stream
    // Dropped literals must still be consumed with their padding. In the RLE4 case 5 pixels take 3
    // bytes plus a pad byte; the first three appear, and the next code has to be found right after
    // the pad. Stopping at the row's edge would read leftover literals as codes.
    expectDecodes({
        // A 5-pixel row stored as 8: the last run starts at x = 4 and goes 3
        // pixels into the filler; the index there is past the palette and is
        // never looked up.
        {"RLE8 last run into the filler",
         rle(8, 5, 2, {4, 1, 4, 2, 0, 0, 4, 3, 0, 0, 0, 1}),
         {{kWhite, kWhite, kWhite, kWhite, o}, {kGreen, kGreen, kGreen, kGreen, kBlue}}},
        {"RLE8 run wholly past the end", rle(8, 2, 2, {2, 1, 2, 9, 0, 0, 1, 2, 0, 1}), {{kBlue, o}, {kGreen, kGreen}}},
        {"RLE8 literal past the row's end",
         rle(8, 2, 2, {0, 3, 1, 2, 3, 0, 0, 0, 1, 3, 0, 1}),
         {{kWhite, o}, {kGreen, kBlue}}},
        {"RLE4 run into the filler", rle(4, 3, 1, {8, 0x12, 0, 1}), {{kGreen, kBlue, kGreen}}},
        {"RLE4 literal past the row's end",
         rle(4, 3, 2, {0, 5, 0x12, 0x31, 0x00, 0, 0, 0, 1, 0x30, 0, 1}),
         {{kWhite, o, o}, {kGreen, kBlue, kWhite}}},
        {"RLE8 end of line after the last row", rle(8, 2, 1, {2, 3, 0, 0, 0, 1}), {{kWhite, kWhite}}},
        // The row is full, so a delta may still move up from its end.
        {"RLE8 delta from the row's end", rle(8, 2, 2, {2, 1, 0, 2, 0, 1, 0, 1}), {{o, o}, {kGreen, kGreen}}},
    });
}

TEST(BmpReader, RefusesMalformedFilesWithAReason) {
    struct Refusal {
        std::string name;
        Bytes file;
        // Part of the expected message; the reader may say more around it.
        std::string reason;
    };
    // 54 header bytes and two rows of 8 make 70. Cutting 3 removes the 2 filler bytes of the last
    // row and one sample of its last pixel, so real pixel data is missing.
    const Bytes valid24 = rgb24(2, 2, {{kBlue, kGreen}, {kRed, kWhite}}).build();
    // Takes the fixture by value, so the shared bases stay unchanged. build() runs after the
    // change and recomputes the pixel offset to match.
    auto with = [](BmpFixture f, auto change) {
        change(f);
        return f.build();
    };
    auto cut = [](Bytes bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Edits the finished bytes, for values build() cannot express in place: a biSize of 8 there
    // would also shorten the header itself, while this changes the size field at offset 14 and
    // nothing else.
    auto patched = [](Bytes bytes, std::size_t at, std::uint64_t value, int width) {
        setLe(bytes, at, value, width);
        return bytes;
    };
    const BmpFixture base24 = rgb24(2, 2, {{kBlue, kGreen}, {kRed, kWhite}});
    // Two pixels on one row with a 2-entry palette: indices from 2 up are past the palette, and
    // row 1 is already past the picture.
    const BmpFixture base8 = indexed(8, 2, 1, {kRed, kGreen}, storeRows8({{0, 1}}));
    const BmpFixture rle8 = [&] {
        BmpFixture f = base8;
        f.compression = 1;
        return f;
    }();
    // Runs a stream on the 2 x 1 picture, whose limits the cases below rely on.
    auto rleStream = [&](Bytes stream) { return with(rle8, [&](BmpFixture& f) { f.pixelData = stream; }); };
    BmpFixture bitfields = base24;
    bitfields.bitCount = 16;
    bitfields.compression = 3;
    // Two rows of two 16-bit pixels, 4 bytes each with no filler, so that the masks are the sole
    // reason to refuse.
    bitfields.pixelData = Bytes(8, 0);
    // 0xF800 and 0x0FE0 share bit 11, and 0xF00F has a hole in the middle. 0x1F0000 has no gap but
    // lies above the 16 bits of a pixel, and is expected to give the same message as a gap.
    auto masks = [&](std::vector<std::uint32_t> m) { return with(bitfields, [&](BmpFixture& f) { f.masks = m; }); };
    const std::string truncatedPixels = "truncated: the file ends inside the pixel data";
    // The position counts dropped pixels too. After a run of 3 in a row of 2, x is 3 and even a
    // delta of 0, 0 is refused, while the test above accepts a delta from x = 2, right at the
    // row's end.
    const std::string outsideDelta = "RLE delta moves to a position outside the picture";
    // One end of line after the last row is accepted, as tested above. It is the next pixel, or a
    // second end of line, that makes the stream malformed.
    const std::string pastLastRow = "RLE data places pixels on a row past the last";
    // Size cases show which check answers first. 20000 x 20000 needs 1.2 billion bytes, which
    // passes the size limits, so the short file is the reason. 40000 x 36000 needs 4,320,000,000,
    // more than 2^32. The most negative height has no positive 32-bit counterpart, so it cannot
    // simply be negated. The palette cut uses offset 1078 = 54 + 256 * 4, and the mask cut at 60
    // falls within the second mask.
    const std::vector<Refusal> refusals = {
        {"empty file", {}, "not a BMP file"},
        {"text file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, "not a BMP file"},
        {"cut in the file header", cut(valid24, 12), "truncated: the file ends inside the headers"},
        {"cut in the info header", cut(valid24, 40), "truncated: the file ends inside the headers"},
        {"cut in the pixel data", cut(valid24, valid24.size() - 3), truncatedPixels},
        {"no pixel data at all", cut(valid24, 54), truncatedPixels},
        {"100000 x 100000 in 100 bytes", with(base24, [](BmpFixture& f) { f.width = f.height = 100000; }), "too large"},
        {"20000 x 20000 in 100 bytes", with(base24, [](BmpFixture& f) { f.width = f.height = 20000; }),
         truncatedPixels},
        {"normal map beyond 4 GiB", with(base24, [](BmpFixture& f) { f.width = 40000, f.height = 36000; }),
         "would not fit in a BMP file"},
        {"most negative height", with(base24, [](BmpFixture& f) { f.height = INT32_MIN; }), "too large"},
        {"info header of 66 bytes", with(base24, [](BmpFixture& f) { f.biSize = 66; }),
         "unsupported info header size 66"},
        {"info header of 8 bytes", patched(valid24, 14, 8, 4), "unsupported info header size 8"},
        {"width 0", with(base24, [](BmpFixture& f) { f.width = 0; }), "invalid width 0"},
        {"negative width", with(base24, [](BmpFixture& f) { f.width = -2; }), "invalid width -2"},
        {"height 0", with(base24, [](BmpFixture& f) { f.height = 0; }), "invalid height 0"},
        {"two planes", with(base24, [](BmpFixture& f) { f.planes = 2; }), "unsupported number of colour planes 2"},
        {"64-bit pixels", with(base24, [](BmpFixture& f) { f.bitCount = 64; }), "unsupported bit depth 64"},
        {"7-bit pixels", with(base24, [](BmpFixture& f) { f.bitCount = 7; }), "unsupported bit depth 7"},
        {"embedded JPEG", with(base24, [](BmpFixture& f) { f.compression = 4; }),
         "embedded JPEG data is not supported"},
        {"embedded PNG", with(base24, [](BmpFixture& f) { f.compression = 5; }), "embedded PNG data is not supported"},
        {"OS/2 Huffman 1D", with(base24, [](BmpFixture& f) { f.biSize = 64, f.bitCount = 1, f.compression = 3; }),
         "Huffman 1D compressed BMP data is not supported"},
        {"OS/2 RLE24", with(base24, [](BmpFixture& f) { f.biSize = 64, f.compression = 4; }),
         "RLE24 compressed BMP data is not supported"},
        {"unknown compression", with(base24, [](BmpFixture& f) { f.compression = 9; }), "unknown compression type 9"},
        {"RLE8 on 24-bit pixels", with(base24, [](BmpFixture& f) { f.compression = 1; }),
         "RLE8 data needs 8 bits per pixel, not 24"},
        {"bit-fields on 24-bit pixels", with(base24, [](BmpFixture& f) { f.compression = 3; }),
         "bit-field masks need 16 or 32 bits per pixel, not 24"},
        {"pixel offset inside the headers", with(base24, [](BmpFixture& f) { f.offBits = 30; }),
         "pixel data offset 30 lies inside the headers"},
        {"index past the palette",
         with(base8,
              [](BmpFixture& f) {
                  // The first index is valid, so the check has to reach beyond the first pixel.
                  f.pixelData = storeRows8({{1, 5}});
              }),
         "pixel index 5 is past the end of the 2-entry palette"},
        {"cut in the palette", cut(with(base8, [](BmpFixture& f) { f.clrUsed = 0, f.offBits = 1078; }), 100),
         "truncated: the file ends inside the palette"},
        {"cut in the masks", cut(masks({0xF800, 0x07E0, 0x001F}), 60),
         "truncated: the file ends inside the colour masks"},
        {"overlapping masks", masks({0xF800, 0x0FE0, 0x001F}), "colour masks overlap"},
        {"mask with a gap", masks({0xF00F, 0x0000, 0x0000}), "colour masks must be contiguous"},
        {"mask past the pixel", masks({0x1F0000, 0x07E0, 0x001F}), "colour masks must be contiguous"},
        {"RLE stored top-down", with(rle8, [](BmpFixture& f) { f.height = -1; }), "RLE data cannot be stored top-down"},
        {"RLE delta past the top", rleStream({0, 2, 0, 1, 0, 1}), outsideDelta},
        {"RLE delta past the right", rleStream({0, 2, 3, 0, 0, 1}), outsideDelta},
        {"RLE delta from past the row's end", rleStream({3, 0, 0, 2, 0, 0, 0, 1}), outsideDelta},
        {"RLE run after the last row", rleStream({0, 0, 1, 0, 0, 1}), pastLastRow},
        {"RLE literal after the last row", rleStream({2, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1}), pastLastRow},
        {"RLE end of line after the last row's", rleStream({0, 0, 0, 0, 0, 1}),
         "RLE data has an end of line past the last row"},
        {"RLE without end of bitmap", rleStream({2, 1, 0, 0}), "RLE data ends without an end-of-bitmap code"},
        {"RLE cut in a literal", rleStream({0, 4, 1}), "RLE data ends without an end-of-bitmap code"},
        {"RLE index past the palette", rleStream({2, 7, 0, 1}), "pixel index 7 is past the end of the 2-entry palette"},
    };
    // The tool reads under the BMP output's bound when it writes BMP.
    DecodeOptions bmpOutput;
    bmpOutput.acceptSize = acceptSizeForBmpOutput;
    for (const Refusal& r : refusals) {
        Image image;
        Error error;
        // Non-fatal checks with the name attached let one run report each refusal that went wrong.
        EXPECT_FALSE(decodeBmp(r.file.data(), r.file.size(), image, error, bmpOutput)) << r.name;
        EXPECT_EQ(error.kind(), ErrorKind::kFormat) << r.name;
        EXPECT_NE(error.message.find(r.reason), std::string::npos) << r.name << ": got '" << error.message << "'";
        // A refusal must not leave a partly decoded picture behind, even when the fault is found
        // in the pixel data.
        EXPECT_TRUE(image.empty()) << r.name;
    }
}

TEST(BmpReader, TakesThePaletteFromBehindTheWholeInfoHeader) {
    // A 108-byte header: the palette starts at 14 + 108, not at 54.
    BmpFixture f = indexed(8, 2, 1, {kRed, kBlue}, storeRows8({{1, 0}}));
    // build() extends the header with zeros up to 108 bytes, so a palette read at 54 would turn
    // both pixels black.
    f.biSize = 108;
    EXPECT_EQ(rowsOf(decodeOrFail(f.build())), (std::vector<std::vector<Rgb>>{{kBlue, kRed}}));
    // biClrUsed larger than the room before the pixel data: only what fits is palette.
    f.clrUsed = 200;
    // The pixel offset still follows the two real entries, 8 bytes from 122 to 130, while 200
    // entries would need 800.
    EXPECT_EQ(rowsOf(decodeOrFail(f.build())), (std::vector<std::vector<Rgb>>{{kBlue, kRed}}));
}

// Large pictures are read in blocks split among threads: the pixels and the
// reason for a refusal must not depend on the count. The picture spans
// several blocks; two rows in different blocks hold indices past the
// palette, and the one nearer the start of the file is reported.
TEST(BmpReader, ThreadCountChangesNeitherPixelsNorTheReasonForARefusal) {
    // About a million pixels in one byte each. 700 is a multiple of 4, so the stored rows have no
    // filler.
    const int width = 700, height = 1500;
    std::vector<std::vector<std::uint8_t>> fileRows(height, std::vector<std::uint8_t>(width));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) fileRows[r][c] = static_cast<std::uint8_t>((r * 31 + c * 7) % 16);
    // Built before the bad indices are written, so it keeps the clean rows.
    const BmpFixture good = indexed(8, width, height, greyPalette(16), storeRows8(fileRows));
    // The picture is bottom-up, so file row 1200 is picture row 299 and file row 400 is picture
    // row 1099. A reader that reported the first bad row from the top of the picture would name
    // 100 instead of 200.
    fileRows[1200][5] = 100;
    fileRows[400][9] = 200;
    const BmpFixture bad = indexed(8, width, height, greyPalette(16), storeRows8(fileRows));

    const Bytes goodFile = good.build(), badFile = bad.build();
    auto decodeWith = [](const Bytes& file, unsigned threads, Image& image, Error& error) {
        DecodeOptions options;
        options.threads = threads;
        return decodeBmp(file.data(), file.size(), image, error, options);
    };
    Image single;
    Error error;
    ASSERT_TRUE(decodeWith(goodFile, 1, single, error)) << error.message;
    // The single-threaded result is the reference for the other counts.
    const std::vector<std::vector<Rgb>> expected = rowsOf(single);
    for (unsigned threads : {2u, 3u, 8u}) {
        Image image;
        ASSERT_TRUE(decodeWith(goodFile, threads, image, error)) << error.message;
        EXPECT_EQ(rowsOf(image), expected) << threads << " threads";
    }
    // Includes one thread, so the order of reporting is fixed for the plain path as well as for
    // the split one.
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        Image refused;
        EXPECT_FALSE(decodeWith(badFile, threads, refused, error));
        EXPECT_EQ(error.message, "pixel index 200 is past the end of the 16-entry palette") << threads << " threads";
    }
}

TEST(BmpReader, LoadsFilesAndExplainsWhatItCannotOpen) {
    TempDir dir;
    writeFile(dir.file("ok.bmp"), rgb24(1, 1, {{kGreen}}).build());
    Image image;
    Error error;
    ASSERT_TRUE(image.loadBmp(dir.file("ok.bmp"), error)) << error.message;
    EXPECT_EQ(rowsOf(image), (std::vector<std::vector<Rgb>>{{kGreen}}));

    struct Case {
        std::string path, reason;
    };
    // A path that cannot be opened as a file needs its own reason, not the format message that a
    // failed decode would give.
    std::vector<Case> cases = {{dir.file("missing.bmp"), "no such file"}, {dir.path().string(), "is a directory"}};
#ifdef _WIN32
    // NUL is the Windows null device: it can be opened, but it is no file on disk.
    cases.push_back({"NUL", "not a regular file"});
#else
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // loader that opened it that way before checking its type would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    cases.push_back({dir.file("fifo"), "not a regular file"});
#endif
    for (const Case& c : cases) {
        Image other;
        EXPECT_FALSE(other.loadBmp(c.path, error)) << c.path;
        // Compared whole, unlike the refusals above, so the message must not contain the path.
        EXPECT_EQ(error.message, c.reason);
        // Files that cannot be opened are kFile, while bad contents are kFormat, so callers can
        // tell the two apart.
        EXPECT_EQ(error.kind(), ErrorKind::kFile);
    }
}

}  // namespace
}  // namespace bumpnorm::testing
