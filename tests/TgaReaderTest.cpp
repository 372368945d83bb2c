// The TGA reader: every kind it reads, from files the tests build byte by
// byte (tests/TgaFixtures.h), in every origin, stored and run-length
// encoded; the refusals of broken headers and truncated files, each with its
// code; and files that ImageMagick and Pillow write, whose samples must be
// those of Pillow's decode.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageSupport.h"
#include "TestSupport.h"
#include "TgaFixtures.h"
#include "formats/ImageFile.h"
#include "formats/tga/TgaReader.h"

namespace bumpnorm::testing {
namespace {

// What one decode gave back. A refusal leaves ok false, and the tests then look for the reason in
// error and for an image that is still empty.
struct Decoded {
    bool ok = false;
    Image image;
    Error error;
};

// Calls decodeTga on bytes in memory, so no file name and no choice of format come into it. The
// keepAlpha argument replaces the one in base: a caller that passes options of its own, such as a
// pixel bound, still has to ask for alpha here.
Decoded decode(const Bytes& bytes, bool keepAlpha = false, const DecodeOptions& base = {}) {
    Decoded d;
    DecodeOptions options = base;
    options.keepAlpha = keepAlpha;
    d.ok = decodeTga(bytes.data(), bytes.size(), d.image, d.error, options);
    return d;
}

// What the reader must give for colour c stored in kind: 5-bit samples
// widened as floor(v x 255 / 31), grey repeated, and alpha only where the
// kind stores it (255 elsewhere).
Rgba expectedColour(const Rgba& c, const TgaKind& kind) {
    // Cuts an 8-bit sample to its top five bits and widens it again with the division rounding
    // down: 200 becomes 25, and 25 x 255 / 31 = 205.6 gives 205.
    auto five = [](std::uint8_t v) { return static_cast<std::uint8_t>((v >> 3) * 255 / 31); };
    switch (kind.storage) {
        // The red sample of the test picture stands for the grey level, so green and blue of the
        // source colour play no part in what is expected.
        case TgaKind::kGrey:
            return {c.r, c.r, c.r, 255};
        case TgaKind::kGreyAlpha:
            return {c.r, c.r, c.r, c.a};
        case TgaKind::kTrueColour:
        case TgaKind::kColourMapped:
            // For colour-mapped kinds bits is the size of a map entry, not of an index, which is
            // why they share the rules of true colour. The 16th bit of a 16-bit colour is never
            // alpha, hence the fixed 255.
            if (kind.bits <= 16) return {five(c.r), five(c.g), five(c.b), 255};
            return {c.r, c.g, c.b, kind.bits == 32 ? c.a : std::uint8_t{255}};
    }
    return c;
}

// Must agree with the alpha that expectedColour hands out: grey + alpha counts although it has 16
// bits, while 16-bit colour does not. For colour-mapped kinds the 32 bits are those of a map
// entry.
bool storesAlpha(const TgaKind& kind) {
    return kind.storage == TgaKind::kGreyAlpha || kind.bits == 32;
}

// Labels a kind for the failure trace, as the loops run through too many combinations to tell
// apart otherwise.
std::string describe(const TgaKind& kind) {
    // Both tables are indexed by the enumerators' values, so their order has to stay that of
    // TgaKind's storages and of TgaOrigin, and a new enumerator needs a new string here.
    static const char* const storages[] = {"grey", "grey+alpha", "true colour", "colour-mapped"};
    static const char* const origins[] = {"bottom-left", "top-left", "bottom-right", "top-right"};
    return std::string(storages[kind.storage]) + " " + std::to_string(kind.bits) + "-bit" +
           (kind.storage == TgaKind::kColourMapped
                ? " (" + std::to_string(kind.indexBits) + "-bit indices from " + std::to_string(kind.mapFirst) + ")"
                : "") +
           (kind.rle ? kind.rleAcrossRows ? " RLE across rows" : " RLE" : "") + ", " +
           origins[static_cast<int>(kind.origin)] + (kind.id.empty() ? "" : ", with an ID");
}

// A picture with runs, within rows and across them, for the run-length
// packets: columns in pairs, and rows whose last pixels equal the next
// row's first.
RgbaPicture runsPicture(int width, int height) {
    // Taken for its size; the loop below replaces each of its pixels.
    RgbaPicture picture = patternPicture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgba& p = picture.pixels[static_cast<std::size_t>(y * width + x)];
            // Halving x puts pattern column 0 in columns 0 and 1, column 1 in columns 2 and 3, and
            // so on, which makes runs of two within a row.
            p = patternPicture(width, height).at(x / 2, y);
            // The last three pixels of a row and the first two of the next get the same colour, a
            // run of five over the row's end. At width 7 these are x = 4, 5, 6 and then x = 0, 1.
            // Row 0 keeps its pattern at the start, since no row comes before it. The four samples
            // differ, so swapped channels show.
            if (x >= width - 3) p = {9, 99, 199, 222};
            if (y > 0 && x < 2) p = {9, 99, 199, 222};
        }
    return picture;
}

// Builds 12 base kinds x 3 packings x 4 origins = 144 files and decodes each with and without
// alpha. The expected colours come from the source picture through expectedColour, not from
// another decoder.
TEST(TgaReader, ReadsEveryKindInEveryOrigin) {
    std::vector<TgaKind> kinds;
    // The last two bases start their maps at entries 300 and 7 instead of 0, so the reader has to
    // subtract the first entry from an index before the lookup. 300 does not fit in one byte, so
    // both bytes of a 16-bit index matter.
    for (const TgaKind& base :
         {tgaKind(TgaKind::kGrey, 8), tgaKind(TgaKind::kGreyAlpha, 16), tgaKind(TgaKind::kTrueColour, 15),
          tgaKind(TgaKind::kTrueColour, 16), tgaKind(TgaKind::kTrueColour, 24), tgaKind(TgaKind::kTrueColour, 32),
          tgaKind(TgaKind::kColourMapped, 15), tgaKind(TgaKind::kColourMapped, 16), tgaKind(TgaKind::kColourMapped, 24),
          tgaKind(TgaKind::kColourMapped, 32), tgaKind(TgaKind::kColourMapped, 24).indices(16, 300),
          tgaKind(TgaKind::kColourMapped, 32).indices(8, 7)}) {
        // Packing 0 is stored, 1 is run-length encoded with packets that end with the row, and 2
        // lets packets run on into the next row.
        for (int packing = 0; packing < 3; ++packing) {
            for (const TgaOrigin origin :
                 {TgaOrigin::kBottomLeft, TgaOrigin::kTopLeft, TgaOrigin::kBottomRight, TgaOrigin::kTopRight}) {
                TgaKind kind = base;
                kind.rle = packing > 0;
                kind.rleAcrossRows = packing == 2;
                kind.origin = origin;
                // One origin in four carries an ID, enough to try each base and packing with one.
                // Its 17 bytes lie between the header and the map or pixels, and a reader that did
                // not skip them would take everything after from the wrong place.
                if (origin == TgaOrigin::kTopLeft) kind.id = "made by the tests";
                kinds.push_back(kind);
            }
        }
    }
    for (const TgaKind& kind : kinds) {
        SCOPED_TRACE(describe(kind));
        const RgbaPicture picture = kind.rle ? runsPicture(7, 5) : patternPicture(7, 5);
        const Bytes file = tgaOf(picture, kind).build();
        for (const bool keepAlpha : {false, true}) {
            SCOPED_TRACE(keepAlpha ? "alpha kept" : "alpha dropped");
            const Decoded d = decode(file, keepAlpha);
            // These are ASSERTs because the pixel loop reads through raw pointers: a failed decode
            // or a picture of another size has to end the test before row() is used.
            ASSERT_TRUE(d.ok) << d.error.message;
            ASSERT_EQ(d.image.width, 7);
            ASSERT_EQ(d.image.height, 5);
            // Alpha needs both the request and a kind that stores it; asking for it on a 24-bit
            // file still gives 24 bits per pixel.
            const bool alpha = keepAlpha && storesAlpha(kind);
            ASSERT_EQ(d.image.bitsPerPixel, alpha ? 32 : 24);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 7; ++x) {
                    // The same x and y index the source picture and the decoded one whatever the
                    // origin, so the reader has to undo bottom-up rows and right-to-left columns
                    // itself.
                    Rgba want = expectedColour(picture.at(x, y), kind);
                    // expectedColour reports the alpha the file stores; when the decode drops it,
                    // both sides are set to 255 so that the comparison covers the colours alone.
                    if (!alpha) want.a = 255;
                    const std::uint8_t* got = d.image.row(y) + d.image.pixelBytes() * static_cast<std::size_t>(x);
                    // The fourth byte is read only from 32-bit images. In a 24-bit one it would be
                    // the next pixel's red, or lie past the samples after the last pixel.
                    const Rgba have{got[0], got[1], got[2], alpha ? got[3] : std::uint8_t{255}};
                    ASSERT_EQ(have, want) << "pixel " << x << ", " << y;
                }
        }
    }
}

TEST(TgaReader, WidensFiveBitSamplesDownwardAndIgnoresTheAttributeBit) {
    // floor(v x 255 / 31): 16 and 30 would round up to 132 and 247.
    const std::pair<unsigned, std::uint8_t> widened[] = {{0, 0},    {1, 8},    {2, 16},  {15, 123},
                                                         {16, 131}, {30, 246}, {31, 255}};
    for (const auto& [five, eight] : widened) {
        for (const unsigned attribute : {0u, 0x8000u}) {
            // The fixture's other defaults stay: the three bytes expected below are those of a
            // single uncompressed true-colour pixel.
            TgaFixture f;
            f.depth = 16;
            f.width = 1;
            // The same five bits go into all three colour fields, with the attribute bit above
            // them. For 16 that is 0x4210, or 0xC210 with the attribute, and both must give 131 in
            // each channel.
            putLe(f.pixels, five | (five << 5) | (five << 10) | attribute, 2);
            // Alpha is asked for on purpose: a reader that took the top bit for alpha would return
            // 32 bits per pixel here.
            const Decoded d = decode(f.build(), true);
            ASSERT_TRUE(d.ok) << d.error.message;
            EXPECT_EQ(d.image.bitsPerPixel, 24) << "the attribute bit is no alpha";
            EXPECT_EQ(pixelBytes(d.image), (Bytes{eight, eight, eight})) << five << " attribute " << attribute;
        }
    }
}

// Whatever trails the pixels (the TGA 2.0 footer, an extension area) is
// not read, and a last packet that runs past the picture is cut at its end.
TEST(TgaReader, ReadsWhatWritersLeaveAroundThePixels) {
    TgaFixture f;
    f.width = 3;
    f.height = 2;
    f.imageType = 10;
    f.pixels = {0x85, 1, 2, 3};  // six pixels (1, 2, 3) as blue, green, red
    f.footer = true;
    const Bytes expected = {3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1, 3, 2, 1};
    // The high bit marks a run and the low seven bits hold its length less one: 0x85 repeats the
    // colour 6 times, exactly the picture, while 0xFF repeats it 128 times, of which the last 122
    // have no place and are dropped.
    for (const std::uint8_t packet : {std::uint8_t{0x85}, std::uint8_t{0xFF}}) {
        TgaFixture cut = f;
        cut.pixels[0] = packet;
        const Decoded d = decode(cut.build());
        ASSERT_TRUE(d.ok) << d.error.message;
        EXPECT_EQ(pixelBytes(d.image), expected);
    }
    // The origin fields and the attribute bit count say nothing the pixels need.
    TgaFixture odd = f;
    odd.xOrigin = 640;
    odd.yOrigin = 480;
    // The low four bits count attribute bits, here 15, which 24-bit pixels do not have. The origin
    // and interleaving bits above them stay 0, so the expected samples are unchanged.
    odd.descriptor = 0x0F;
    const Decoded d = decode(odd.build());
    ASSERT_TRUE(d.ok) << d.error.message;
    EXPECT_EQ(pixelBytes(d.image), expected);
}

// The codes follow one scheme: kNotAPicture for header values that no TGA has, kUnsupportedKind
// for kinds that are recognised but not read, and kDamaged for fields or pixels that contradict
// each other. Each case changes a good file just enough to bring out one refusal.
TEST(TgaReader, RefusesHeadersItDoesNotReadWithAReason) {
    const RgbaPicture picture = patternPicture(3, 2);
    const TgaFixture rgb = tgaOf(picture, tgaKind(TgaKind::kTrueColour, 24));
    // The six pixels of this 3 x 2 picture give a map of six entries, 0 to 5, and the index cases
    // below count on that.
    const TgaFixture mapped = tgaOf(picture, tgaKind(TgaKind::kColourMapped, 24));
    struct Case {
        std::string what;
        TgaFixture fixture;
        ErrorCode code;
        std::string message;
    };
    std::vector<Case> cases;
    auto add = [&](const std::string& what, TgaFixture f, ErrorCode code, const std::string& message) {
        cases.push_back({what, std::move(f), code, message});
    };
    // Takes the fixture by value and changes the copy, so rgb and mapped stay good for the cases
    // that follow.
    auto with = [](TgaFixture f, auto change) {
        change(f);
        return f;
    };
    add("colour map type 2", with(rgb, [](TgaFixture& f) { f.colorMapType = 2; }), ErrorCode::kNotAPicture,
        "not a TGA file: unknown colour map type 2");
    add("colour map type 200", with(rgb, [](TgaFixture& f) { f.colorMapType = 200; }), ErrorCode::kNotAPicture,
        "not a TGA file: unknown colour map type 200");
    for (const std::uint8_t type : {4, 8, 12, 34, 255})
        add("image type " + std::to_string(type), with(rgb, [type](TgaFixture& f) { f.imageType = type; }),
            ErrorCode::kNotAPicture, "not a TGA file: unknown image type " + std::to_string(type));
    add("no image data", with(rgb, [](TgaFixture& f) { f.imageType = 0; }), ErrorCode::kUnsupportedKind,
        "the TGA file holds no picture (image type 0)");
    // Types 32 and 33 are colour-mapped, so these start from the mapped file: its map is in order,
    // and the compression is what is left to refuse.
    for (const std::uint8_t type : {32, 33})
        add("Huffman type " + std::to_string(type), with(mapped, [type](TgaFixture& f) { f.imageType = type; }),
            ErrorCode::kUnsupportedKind, "Huffman-compressed TGA data is not supported");
    // 8 bits would do for grey but not for true colour. The fixture's pixels were made for 24
    // bits, 18 bytes in all, where 48 bits would take 36; the expected code therefore also
    // requires the depth to be judged before the file's length.
    for (const std::uint8_t depth : {0, 1, 8, 17, 48})
        add("true colour of " + std::to_string(depth) + " bits", with(rgb, [depth](TgaFixture& f) { f.depth = depth; }),
            ErrorCode::kUnsupportedKind,
            "unsupported bit depth " + std::to_string(depth) + " for a true-colour TGA file");
    // The reverse of the case above: 24 and 32 bits are good for true colour and refused once the
    // type says grey.
    for (const std::uint8_t depth : {1, 4, 24, 32})
        add("grey of " + std::to_string(depth) + " bits",
            with(rgb,
                 [depth](TgaFixture& f) {
                     f.imageType = 3;
                     f.depth = depth;
                 }),
            ErrorCode::kUnsupportedKind, "unsupported bit depth " + std::to_string(depth) + " for a grey TGA file");
    // 15 and 24 bits are good sizes for a map entry, but depth is the size of an index here, and
    // indices have 8 or 16 bits.
    for (const std::uint8_t depth : {4, 15, 24})
        add("indices of " + std::to_string(depth) + " bits", with(mapped, [depth](TgaFixture& f) { f.depth = depth; }),
            ErrorCode::kUnsupportedKind,
            "unsupported bit depth " + std::to_string(depth) + " for a colour-mapped TGA file");
    // Interleaving is held in the descriptor's top two bits, and these are its three nonzero
    // values. They are OR-ed in so that the origin bits below them survive.
    for (const std::uint8_t bits : {0x40, 0x80, 0xC0})
        add("interleaving " + std::to_string(bits), with(rgb, [bits](TgaFixture& f) { f.descriptor |= bits; }),
            ErrorCode::kUnsupportedKind, "interleaved TGA rows are not supported");
    for (const std::uint8_t size : {0, 8, 18, 64})
        add("map entries of " + std::to_string(size) + " bits",
            with(mapped, [size](TgaFixture& f) { f.mapEntrySize = size; }), ErrorCode::kUnsupportedKind,
            "unsupported colour map entry size " + std::to_string(size));
    // A true-colour file may carry a map that its pixels never use. The entry size still decides
    // how many bytes lie before the pixels, so a bad one is refused here as well.
    add("an unused map of bad entries",
        with(rgb,
             [](TgaFixture& f) {
                 f.colorMapType = 1;
                 f.mapEntrySize = 12;
             }),
        ErrorCode::kUnsupportedKind, "unsupported colour map entry size 12");
    add("indices without a map",
        with(mapped,
             [](TgaFixture& f) {
                 // The map's bytes go together with the flag; left in place, they would stand
                 // where the pixels are expected.
                 f.colorMapType = 0;
                 f.map.clear();
             }),
        ErrorCode::kDamaged, "a colour-mapped TGA file without a colour map");
    add("an empty map",
        with(mapped,
             [](TgaFixture& f) {
                 // Here the flag still announces a map, which sets this case apart from the one
                 // without a map and gives it a message of its own.
                 f.mapLength = 0;
                 f.map.clear();
             }),
        ErrorCode::kDamaged, "the colour map has no entries");
    add("width 0", with(rgb, [](TgaFixture& f) { f.width = 0; }), ErrorCode::kDamaged, "invalid width 0");
    add("height 0", with(rgb, [](TgaFixture& f) { f.height = 0; }), ErrorCode::kDamaged, "invalid height 0");
    // 6 is the first index past the last entry, 5, so this tests the upper bound exactly.
    add("an index past the map", with(mapped, [](TgaFixture& f) { f.pixels[4] = 6; }), ErrorCode::kDamaged,
        "pixel index 6 is outside the colour map of entries 0 to 5");
    add("an index below the map",
        with(mapped,
             [](TgaFixture& f) {
                 // Six entries from 2 on are entries 2 to 7. Adding 2 to each index keeps the
                 // pixels valid under the new numbering, and then the last one is set to 1, just
                 // below the map. Without the shift an earlier pixel with index 0 could be
                 // reported instead.
                 f.mapFirst = 2;
                 for (std::uint8_t& index : f.pixels) index = static_cast<std::uint8_t>(index + 2);
                 f.pixels[5] = 1;
             }),
        ErrorCode::kDamaged, "pixel index 1 is outside the colour map of entries 2 to 7");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.fixture.build());
        EXPECT_FALSE(d.ok);
        // Holds for the bad indices too, which come to light among the pixels: a refusal must not
        // hand back a partly filled picture.
        EXPECT_TRUE(d.image.empty());
        EXPECT_EQ(d.error.code, c.code) << d.error.message;
        EXPECT_EQ(d.error.message, c.message);
    }
}

// Every cut of files with an ID, a colour map and pixels, stored and
// run-length encoded: each names the part it ends in, and only the footer
// may go missing.
TEST(TgaReader, NamesWhereATruncatedFileEnds) {
    const RgbaPicture picture = runsPicture(6, 4);
    for (const bool rle : {false, true}) {
        TgaKind kind = tgaKind(TgaKind::kColourMapped, 24);
        kind.rle = rle;
        kind.id = "abc";
        TgaFixture f = tgaOf(picture, kind);
        f.footer = true;
        const Bytes file = f.build();
        // The offsets at which each part ends, in file order: an 18-byte header, the ID (3 bytes,
        // so idEnd is 21), the map, the pixels. With RLE the last part is as long as its packets,
        // not as the unpacked picture.
        const std::size_t idEnd = 18 + f.id.size(), mapEnd = idEnd + f.map.size(), pixelsEnd = mapEnd + f.pixels.size();
        // The whole file has to read first; otherwise the refusals below could have a cause other
        // than the cut.
        ASSERT_TRUE(decode(file).ok);
        for (std::size_t size = 0; size < file.size(); ++size) {
            SCOPED_TRACE((rle ? "RLE, " : "stored, ") + std::to_string(size) + " bytes");
            // Each cut is copied into a buffer of its own length. At 0 bytes data() may be null,
            // and the reader must still answer that the header is incomplete.
            const Decoded d = decode(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)));
            // From here on the pixels are complete and just the footer is cut, which must not
            // matter.
            if (size >= pixelsEnd) {
                EXPECT_TRUE(d.ok) << d.error.message;
                continue;
            }
            // A cut exactly between two parts counts as ending inside the next one: 18 bytes hold
            // the full header, so the missing part is the image ID, and 21 bytes lead to the
            // colour map.
            const char* part = size < 18       ? "header"
                               : size < idEnd  ? "image ID"
                               : size < mapEnd ? "colour map"
                                               : "pixel data";
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.error.code, ErrorCode::kTruncated);
            EXPECT_EQ(d.error.message, std::string("truncated: the file ends inside the ") + part);
        }
    }
}

// A header may claim up to 65535 x 65535 pixels: a file too short to hold
// them is refused from its size at once, and the caller's bounds apply before
// anything of the picture's size is allocated.
TEST(TgaReader, RefusesClaimedSizesFromTheHeader) {
    for (const bool rle : {false, true}) {
        TgaFixture f;
        f.imageType = rle ? 10 : 2;
        // The largest size two 16-bit fields can claim. The 4,294,836,225 pixels just fit in 32
        // bits, but their 12,884,508,675 bytes at 24 bits do not, so the size has to be worked out
        // in a wider type.
        f.width = f.height = 65535;
        // Enough for the largest RLE picture only when every packet is one
        // of the fullest runs: 65535^2 / 128 packets of 4 bytes.
        f.pixels = Bytes(64, 0xFF);
        const Decoded d = decode(f.build());
        EXPECT_EQ(d.error.code, ErrorCode::kTruncated) << d.error.message;
        EXPECT_EQ(d.error.message, "truncated: the file ends inside the pixel data");

        DecodeOptions bounded;
        // The same file now gets kTooLarge instead of kTruncated: the caller's bound is checked
        // ahead of the file's length.
        bounded.maxPixels = 1000;
        const Decoded refused = decode(f.build(), false, bounded);
        EXPECT_EQ(refused.error.code, ErrorCode::kTooLarge);
        EXPECT_EQ(refused.error.message, "a 65535 x 65535 picture is larger than this reader allows");
    }
}

// The dispatch: a TGA is read by its name (any case) where its bytes hold no
// other format's signature; without the name it is no known picture.
TEST(TgaReader, IsReadByItsName) {
    TempDir dir;
    const RgbaPicture picture = patternPicture(4, 3);
    const Bytes tga = tgaOf(picture, tgaKind(TgaKind::kTrueColour, 24)).build();
    // Unlike the tests above, this one goes through readImage, which picks the format. TGA has no
    // signature at its start to recognise it by, so the name decides.
    for (const char* name : {"a.tga", "b.TGA", "c.Tga"}) {
        writeFile(dir.file(name), tga);
        Image image;
        Error error;
        ASSERT_TRUE(readImage(dir.file(name), image, error)) << name << ": " << error.message;
        EXPECT_EQ(image.width, 4) << name;
    }
    writeFile(dir.file("a.bin"), tga);
    // These two serve the three refusals below, so each call has to replace the error of the one
    // before.
    Image image;
    Error error;
    EXPECT_FALSE(readImage(dir.file("a.bin"), image, error));
    EXPECT_EQ(error.code, ErrorCode::kNotAPicture);
    EXPECT_EQ(error.message, "not a known picture; bumpnorm reads BMP, PNG, JPEG, TIFF, EXR, RAW and TGA heightmaps");
    // A BMP named .tga is read as BMP, and an empty .tga is an empty file.
    writeFile(dir.file("bmp.tga"), {'B', 'M', 0, 0});
    EXPECT_FALSE(readImage(dir.file("bmp.tga"), image, error));
    // The plural "headers" is the BMP reader's wording; the TGA reader would have said "header".
    // The signature therefore wins over the name.
    EXPECT_EQ(error.message, "truncated: the file ends inside the headers");
    // Emptiness is judged before the name, or the TGA reader would report a truncated header.
    writeFile(dir.file("empty.tga"), {});
    EXPECT_FALSE(readImage(dir.file("empty.tga"), image, error));
    EXPECT_EQ(error.message, "an empty file; bumpnorm reads BMP, PNG, JPEG, TIFF, EXR, RAW and TGA heightmaps");
}

// --- Files from other programs ---------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Runs a command through /bin/sh, as the callers need cd, &&, redirection and here-documents,
// which a plain argument list cannot express.
RunResult shell(const std::string& command) {
    return runProgram({"/bin/sh", "-c", command});
}

// Makes two source pictures in a fresh directory for each test: plasma.png with detail everywhere,
// from a fixed seed so that runs can be repeated, and blocks.png with flat areas that give RLE
// long runs. The unequal sides, 37 and 29, expose swapped dimensions.
class TgaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        BUMPNORM_SKIP_ON_WINDOWS("the files are made by ImageMagick and Pillow through /bin/sh");
        // A missing program skips the test instead of failing it. Skipping or a fatal failure in
        // SetUp keeps the test body from running, so the bodies may count on both programs and
        // both pictures.
        if (runProgram({kPython, "-c", "import PIL.Image"}).status != 0)
            GTEST_SKIP() << "python3-pil is not installed: no independent TGA decode to compare with";
        if (shell("command -v convert >/dev/null 2>&1").status != 0)
            GTEST_SKIP() << "ImageMagick's convert is not installed";
        // Detail everywhere, and flat areas with runs.
        ASSERT_EQ(run("convert -seed 7 -size 37x29 plasma:fractal -depth 8 plasma.png"), 0);
        ASSERT_EQ(run("convert -size 37x29 xc:gray40 -fill white -draw 'rectangle 5,3 30,10' "
                      "-fill 'rgb(200,30,60)' -draw 'circle 25,20 30,25' -depth 8 blocks.png"),
                  0);
    }
    // Commands run inside the temporary directory, so they name files without a path. If cd fails,
    // && stops the command and the status is nonzero.
    int run(const std::string& command) { return shell("cd '" + dir_.path().string() + "' && " + command).status; }
    // The full path, for calls made by this process, whose own working directory is not the
    // temporary one.
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Each file read by our reader equals Pillow's decode of it, as RGB and,
    // for the files that store alpha, as RGBA. Pillow decodes them all in one
    // run, into NAME.rgb and NAME.rgba.
    void expectPillowSamples(const std::vector<std::pair<std::string, bool>>& files) {
        const char* script =
            "import sys\n"
            "from PIL import Image\n"
            "for name in sys.argv[1:]:\n"
            "    im = Image.open(name)\n"
            "    for mode in ('RGB', 'RGBA'):\n"
            "        with open(name + '.' + mode.lower(), 'wb') as f: f.write(im.convert(mode).tobytes())\n";
        std::string names;
        for (const auto& [name, alpha] : files) names += " '" + name + "'";
        // Python reads the script from standard input, which leaves the file names to
        // sys.argv[1:]. Quoting 'EOF' stops the shell from expanding anything in the script, and
        // the script must end in a newline so that the closing EOF stands on a line of its own.
        const RunResult decoded =
            shell("cd '" + dir_.path().string() + "' && " + kPython + " - " + names + " <<'EOF'\n" + script + "EOF\n");
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        for (const auto& [name, storesAlpha] : files) {
            SCOPED_TRACE(name);
            for (const bool keepAlpha : {false, true}) {
                Image image;
                Error error;
                DecodeOptions options;
                options.keepAlpha = keepAlpha;
                ASSERT_TRUE(readImage(file(name), image, error, options)) << error.message;
                // Asking for alpha on a file without it must give an image without it, so the flag
                // in the list is itself under test.
                EXPECT_EQ(image.hasAlpha(), keepAlpha && storesAlpha);
                // Whole byte vectors are compared, lengths included: a 37 x 29 picture is 3219
                // bytes as RGB and 4292 as RGBA.
                EXPECT_EQ(pixelBytes(image), readFile(file(name + (image.hasAlpha() ? ".rgba" : ".rgb"))));
            }
        }
    }

    TempDir dir_;
};

TEST_F(TgaFiles, ImageMagicksFilesReadAsPillowReadsThem) {
    // The arguments go between "convert" and the output name, so each starts with its input
    // picture. In the two rgba cases the first picture gives the colours and the second, through
    // CopyOpacity, the alpha.
    const struct {
        const char* name;
        const char* arguments;
        bool alpha;
    } cases[] = {
        {"rgb.tga", "plasma.png", false},
        {"rgb-rle.tga", "blocks.png -compress RLE", false},
        {"grey.tga", "plasma.png -type Grayscale", false},
        {"grey-rle.tga", "blocks.png -type Grayscale -compress RLE", false},
        {"palette.tga", "plasma.png -type Palette", false},
        {"palette-rle.tga", "blocks.png -type Palette -compress RLE", false},
        {"top-left.tga", "plasma.png -orient TopLeft", false},
        {"rgba.tga", "plasma.png blocks.png -alpha off -compose CopyOpacity -composite", true},
        {"rgba-rle.tga", "blocks.png plasma.png -alpha off -compose CopyOpacity -composite -compress RLE", true},
        {"rgb16.tga", "plasma.png -depth 5", false},
        {"id.tga", "plasma.png -set comment 'a height field'", false},
    };
    std::vector<std::pair<std::string, bool>> files;
    for (const auto& c : cases) {
        ASSERT_EQ(run(std::string("convert ") + c.arguments + " " + c.name), 0) << c.name;
        // Collected first, so that Python starts once for the whole list.
        files.push_back({c.name, c.alpha});
    }
    expectPillowSamples(files);
}

TEST_F(TgaFiles, PillowsFilesReadAsPillowReadsThem) {
    // The alpha is the mirrored grey of the picture, so it differs from the colours beside it and
    // a mix-up of channels or columns would show. The RLE files also carry an ID.
    const char* script =
        "from PIL import Image\n"
        "for source in ('plasma', 'blocks'):\n"
        "    rgb = Image.open(source + '.png').convert('RGB')\n"
        "    rgba = rgb.copy()\n"
        "    rgba.putalpha(rgb.convert('L').transpose(Image.Transpose.FLIP_LEFT_RIGHT))\n"
        "    pictures = {'rgb': rgb, 'rgba': rgba, 'l': rgb.convert('L'), 'la': rgba.convert('LA'),\n"
        "                'p': rgb.convert('P', palette=Image.Palette.ADAPTIVE, colors=200)}\n"
        "    for kind, im in pictures.items():\n"
        "        for rle in (False, True):\n"
        "            for orientation in (-1, 1):\n"
        "                name = '%s-%s%s%s.tga' % (source, kind, '-rle' if rle else '', '-top' if orientation > 0 else "
        "'')\n"
        "                im.save(name, rle=rle, orientation=orientation, id_section=b'pillow' if rle else b'')\n";
    ASSERT_EQ(run(std::string(kPython) + " - <<'EOF'\n" + script + "EOF\n"), 0);
    std::vector<std::pair<std::string, bool>> files;
    // Rebuilds the 2 x 5 x 2 x 2 = 40 names the script made, such as plasma-rgba-rle-top.tga. The
    // two must stay in step: a name that the script did not write makes Pillow's decode fail. kind
    // is a std::string so that == compares text, not pointers.
    for (const char* source : {"plasma", "blocks"})
        for (const std::string kind : {"rgb", "rgba", "l", "la", "p"})
            for (const char* rle : {"", "-rle"})
                for (const char* top : {"", "-top"})
                    files.push_back(
                        {std::string(source) + "-" + kind + rle + top + ".tga", kind == "rgba" || kind == "la"});
    expectPillowSamples(files);
}

// Kinds that neither program writes, built by the tests, against Pillow's
// decode where Pillow reads them (16-bit colour, right-to-left rows, grey +
// alpha packets) and ImageMagick's where Pillow does not (15-bit colour, 15,
// 16 and 32-bit map entries, and packets that run on across rows, which TGA
// 2.0 forbids and older writers wrote). Neither
// reads 16-bit indices; ReadsEveryKindInEveryOrigin covers them.
TEST_F(TgaFiles, BuiltKindsReadAsPillowOrImageMagickReadThem) {
    const RgbaPicture picture = runsPicture(9, 6);
    const struct {
        const char* name;
        TgaKind kind;
        bool pillow;
    } cases[] = {
        {"true16.tga", tgaKind(TgaKind::kTrueColour, 16), true},
        {"true16-rle.tga", tgaKind(TgaKind::kTrueColour, 16).packed(), true},
        {"true32-right.tga", tgaKind(TgaKind::kTrueColour, 32).from(TgaOrigin::kBottomRight), true},
        {"true24-top-right-rle.tga", tgaKind(TgaKind::kTrueColour, 24).packed().from(TgaOrigin::kTopRight), true},
        {"map32-rle.tga", tgaKind(TgaKind::kColourMapped, 32).packed(), false},
        {"grey-top-rle.tga", tgaKind(TgaKind::kGrey, 8).packed().from(TgaOrigin::kTopLeft), true},
        {"la-right.tga", tgaKind(TgaKind::kGreyAlpha, 16).packed().from(TgaOrigin::kBottomRight), true},
        {"true15.tga", tgaKind(TgaKind::kTrueColour, 15), false},
        {"map15.tga", tgaKind(TgaKind::kColourMapped, 15), false},
        {"map16-rle.tga", tgaKind(TgaKind::kColourMapped, 16).packed(), false},
        {"true24-across-rows.tga", tgaKind(TgaKind::kTrueColour, 24).packed(true), false},
        {"true32-across-rows-top.tga", tgaKind(TgaKind::kTrueColour, 32).packed(true).from(TgaOrigin::kTopLeft), false},
    };
    std::vector<std::pair<std::string, bool>> pillowFiles;
    for (const auto& c : cases) {
        writeFile(file(c.name), tgaOf(picture, c.kind).build());
        // Files for Pillow are written now and checked together after the loop; the others are
        // compared with ImageMagick here, one by one.
        if (c.pillow) {
            pillowFiles.push_back({c.name, storesAlpha(c.kind)});
            continue;
        }
        SCOPED_TRACE(c.name);
        for (const bool keepAlpha : {false, true}) {
            Image image;
            Error error;
            DecodeOptions options;
            options.keepAlpha = keepAlpha;
            ASSERT_TRUE(readImage(file(c.name), image, error, options)) << error.message;
            const std::string samples = file(c.name) + (image.hasAlpha() ? ".rgba" : ".rgb");
            // Raw output keeps the order of the rows and columns in memory, so -auto-orient first
            // turns the picture upright, as our reader does. The rgb: or rgba: prefix asks for
            // bare samples, and -depth 8 makes them one byte each.
            ASSERT_EQ(run(std::string("convert ") + c.name + " -auto-orient -depth 8 " +
                          (image.hasAlpha() ? "rgba:" : "rgb:") + "'" + samples + "'"),
                      0);
            EXPECT_EQ(pixelBytes(image), readFile(samples));
        }
    }
    expectPillowSamples(pillowFiles);
}

}  // namespace
}  // namespace bumpnorm::testing
