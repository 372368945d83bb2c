// The rules by which the library's ABI grows (docs/development.md), as a
// program built against another version of bumpnorm.h meets them: Options
// of an older, shorter layout keep the defaults of the fields they lack,
// sizes this library cannot read are refused, a CheckReport of another
// layout is refused untouched, the header's version is the library's, and
// every error code has its kind and a name of its own.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "KnownPictures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {
namespace {

// Options as 3.0, the first version whose Options carry their size, laid
// them out: the smallest size a caller may pass.
constexpr std::size_t kFirstOptionsSize = offsetof(Options, rawBigEndian) + sizeof(bool);

// Options as a program built against a later header passes them: this
// library's fields, then fields it does not know.
struct NewerOptions {
    Options known;
    std::uint64_t later[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
};

// What the calls are handed: a heightmap file, a RAW file, the heightmap's
// picture and its normal map.
struct Inputs {
    TempDir dir;
    std::string heightmap = dir.file("h.png");
    std::string raw = dir.file("h.bin");  // RAW by its shape only, not by its name
    Picture heights;
    Picture normalMap;

    Inputs() {
        writeFile(heightmap, pngFileOf(knownPicture(9, 7, 1, 8, 40, 5)));
        Bytes samples;
        for (int i = 0; i < 8 * 4; ++i) samples.insert(samples.end(), {std::uint8_t(i * 7), std::uint8_t(i * 3 + 1)});
        writeFile(raw, samples);
        EXPECT_TRUE(readHeightmap(heightmap, heights).ok());
        EXPECT_TRUE(makeNormalMap(heights, Options{}, normalMap).ok());
    }
};

Bytes bytesOf(const Picture& picture) {
    return {picture.data(), picture.data() + picture.byteCount()};
}

// One call that takes Options: `set` gives the fields that shape what it
// makes (all within 3.0's layout, its last fields among them), `run` calls it
// with output as its file, if it writes one, and leaves in `out` the bytes it
// made.
struct OptionsCall {
    const char* name;
    void (*set)(Options&);
    Status (*run)(const Inputs&, const Options&, const std::string& output, Bytes& out);
};

const OptionsCall kOptionsCalls[] = {
    {"readHeightmap of a RAW file by its shape",
     [](Options& o) {
         o.rawWidth = 8;
         o.rawHeight = 4;
         o.rawBigEndian = true;  // the last field of 3.0's layout
     },
     [](const Inputs& in, const Options& o, const std::string&, Bytes& out) {
         Picture picture;
         const Status status = readHeightmap(in.raw, o, picture);
         out = bytesOf(picture);
         return status;
     }},
    {"makeNormalMap",
     [](Options& o) {
         o.bumpiness = 2.5;
         o.kernel = SlopeKernel::kSobel;
         o.edges = EdgeMode::kClamp;
         o.dequantize = true;
         o.order = SampleOrder::kXyz;
     },
     [](const Inputs& in, const Options& o, const std::string&, Bytes& out) {
         Picture normals;
         const Status status = makeNormalMap(in.heights.view(), o, normals);
         out = bytesOf(normals);
         return status;
     }},
    {"encodeNormalMap", [](Options& o) { o.format = OutputFormat::kPng; },
     [](const Inputs& in, const Options& o, const std::string&, Bytes& out) {
         return encodeNormalMap(in.normalMap, o, out);
     }},
    {"writeNormalMap",
     [](Options& o) {
         o.format = OutputFormat::kPng;
         o.fsync = true;
     },
     [](const Inputs& in, const Options& o, const std::string& output, Bytes& out) {
         const Status status = writeNormalMap(in.normalMap, output, o);
         out = readFile(output);
         return status;
     }},
    {"encodeTexture",
     [](Options& o) {
         o.format = OutputFormat::kKtx2;
         o.zstd = true;
         o.mips = 2;
         o.yDown = true;
     },
     [](const Inputs& in, const Options& o, const std::string&, Bytes& out) {
         return encodeTexture(in.heights.view(), o, out);
     }},
    {"writeTexture",
     [](Options& o) {
         o.format = OutputFormat::kDds;
         o.ddsLegacy = true;
         o.compression = Compression::kNone;
     },
     [](const Inputs& in, const Options& o, const std::string& output, Bytes& out) {
         const Status status = writeTexture(in.heights.view(), output, o);
         out = readFile(output);
         return status;
     }},
    {"convertFile",
     [](Options& o) {
         o.kernel = SlopeKernel::kScharr;
         o.invert = true;
         o.depth = 16;
         o.format = OutputFormat::kPng;
     },
     [](const Inputs& in, const Options& o, const std::string& output, Bytes& out) {
         const Status status = convertFile(in.heightmap, output, o);
         out = readFile(output);
         return status;
     }},
};

struct Outcome {
    Status status;
    Bytes bytes;
    bool wroteFile = false;
};

Outcome run(const OptionsCall& call, const Inputs& in, const Options& options) {
    TempDir dir;
    const std::string output = dir.file("out");
    Outcome outcome;
    outcome.bytes = {0xEE};  // a failed call leaves its bytes empty
    outcome.status = call.run(in, options, output, outcome.bytes);
    outcome.wroteFile = fs::exists(output);
    return outcome;
}

TEST(Abi, OptionsOfTheFirstLayoutKeepTheDefaultsPastTheirSize) {
    const Inputs in;
    for (const OptionsCall& call : kOptionsCalls) {
        SCOPED_TRACE(call.name);
        Options options;
        call.set(options);
        const Outcome expected = run(call, in, options);
        ASSERT_TRUE(expected.status.ok()) << expected.status.message;
        ASSERT_FALSE(expected.bytes.empty());

        // The caller's struct ends at its size; what lies past it is not the
        // caller's and must not be read.
        Options older = options;
        older.size = static_cast<std::uint32_t>(kFirstOptionsSize);
        auto* bytes = reinterpret_cast<unsigned char*>(&older);
        for (std::size_t at = kFirstOptionsSize; at < sizeof(Options); ++at) bytes[at] = 0xA5;
        const Outcome got = run(call, in, older);
        ASSERT_TRUE(got.status.ok()) << got.status.message;
        EXPECT_EQ(got.bytes, expected.bytes);
    }
}

TEST(Abi, OptionsOfASizeThisLibraryCannotReadAreRefused) {
    const Inputs in;
    const struct {
        const char* name;
        std::size_t size;
    } sizes[] = {
        {"no size", 0},
        {"the size field alone", sizeof(std::uint32_t)},
        {"a byte short of the first layout", kFirstOptionsSize - 1},
        {"a byte past this library's", sizeof(Options) + 1},
        {"a newer layout's", sizeof(NewerOptions)},
    };
    for (const OptionsCall& call : kOptionsCalls)
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(call.name) + ", " + size.name);
            NewerOptions given;
            call.set(given.known);
            given.known.size = static_cast<std::uint32_t>(size.size);
            const Outcome got = run(call, in, given.known);
            EXPECT_EQ(got.status.code, ErrorCode::kBadArgument) << got.status.message;
            EXPECT_EQ(got.status.kind, ErrorKind::kOptions);
            EXPECT_FALSE(got.status.message.empty());
            EXPECT_EQ(got.status.message.find('\n'), std::string::npos);
            EXPECT_TRUE(got.bytes.empty());
            EXPECT_FALSE(got.wroteFile);
        }
}

TEST(Abi, ACheckReportOfAnotherLayoutIsRefusedUntouched) {
    const Inputs in;
    TempDir dir;
    const std::string file = dir.file("n.png");
    ASSERT_TRUE(convertFile(in.heightmap, file, Options{}).ok());
    const struct {
        const char* name;
        Status (*check)(const Inputs&, const std::string& file, CheckReport&);
    } calls[] = {
        {"a file", [](const Inputs&, const std::string& f, CheckReport& r) { return checkNormalMap(f, r); }},
        {"a view",
         [](const Inputs& i, const std::string&, CheckReport& r) { return checkNormalMap(i.normalMap.view(), r); }},
        {"a picture",
         [](const Inputs& i, const std::string&, CheckReport& r) { return checkNormalMap(i.normalMap, r); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // Below the first layout's size, or past this library's: an older
        // caller's smaller report is filled as far as it reaches.
        for (std::size_t size : {std::size_t{0}, std::size_t{4}, sizeof(CheckReport) + 1, sizeof(CheckReport) + 64}) {
            SCOPED_TRACE("size " + std::to_string(size));
            // A report the library does not know the layout of is not written.
            CheckReport report;
            report.size = static_cast<std::uint32_t>(size);
            report.width = -7;
            const Status status = call.check(in, file, report);
            EXPECT_EQ(status.code, ErrorCode::kBadArgument) << status.message;
            EXPECT_EQ(status.kind, ErrorKind::kOptions);
            EXPECT_FALSE(status.message.empty());
            EXPECT_EQ(report.width, -7);
            EXPECT_TRUE(report.problems.empty());
        }
        CheckReport report;
        ASSERT_TRUE(call.check(in, file, report).ok());
        EXPECT_EQ(report.width, 9);
        EXPECT_EQ(report.kind, PictureKind::kNormalMap);
    }
}

TEST(Abi, TheHeadersVersionIsTheLibrarys) {
    EXPECT_STREQ(BUMPNORM_VERSION_STRING, version());
    const std::string parts = std::to_string(BUMPNORM_VERSION_MAJOR) + "." + std::to_string(BUMPNORM_VERSION_MINOR) +
                              "." + std::to_string(BUMPNORM_VERSION_PATCH);
    EXPECT_EQ(parts, version());
    int major = -1, minor = -1, patch = -1;
    ASSERT_EQ(std::sscanf(version(), "%d.%d.%d", &major, &minor, &patch), 3) << version();
    EXPECT_EQ(BUMPNORM_VERSION_NUMBER, BUMPNORM_MAKE_VERSION(major, minor, patch));
}

// Every code bumpnorm.h lists, with the spelling of its enumerator, whose
// name it has in lower case with underscores.
#define BUMPNORM_CODE(enumerator) \
    { ErrorCode::enumerator, #enumerator }
const struct {
    ErrorCode code;
    const char* enumerator;
} kCodes[] = {
    BUMPNORM_CODE(kNone),
    BUMPNORM_CODE(kFileNotFound),
    BUMPNORM_CODE(kPermissionDenied),
    BUMPNORM_CODE(kDiskFull),
    BUMPNORM_CODE(kNotARegularFile),
    BUMPNORM_CODE(kReadFailed),
    BUMPNORM_CODE(kWriteFailed),
    BUMPNORM_CODE(kLibraryMissing),
    BUMPNORM_CODE(kNotAPicture),
    BUMPNORM_CODE(kUnsupportedKind),
    BUMPNORM_CODE(kDamaged),
    BUMPNORM_CODE(kTruncated),
    BUMPNORM_CODE(kTooLarge),
    BUMPNORM_CODE(kNoAlpha),
    BUMPNORM_CODE(kNotANumber),
    BUMPNORM_CODE(kRawShapeUnknown),
    BUMPNORM_CODE(kOutOfMemory),
    BUMPNORM_CODE(kBadOption),
    BUMPNORM_CODE(kConflictingOptions),
    BUMPNORM_CODE(kOutputCannotHold),
    BUMPNORM_CODE(kCompressionCannotHold),
    BUMPNORM_CODE(kBadArgument),
};
#undef BUMPNORM_CODE

// kFileNotFound: "file_not_found".
std::string nameOfEnumerator(const std::string& enumerator) {
    std::string name;
    for (std::size_t i = 1; i < enumerator.size(); ++i) {
        const char c = enumerator[i];
        if (std::isupper(static_cast<unsigned char>(c)) && i > 1) name += '_';
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The kind of a code's hundred: 1xx files, 2xx formats, 3xx memory, 4xx
// options.
ErrorKind kindOfHundred(std::int32_t value) {
    if (value == 0) return ErrorKind::kNone;
    const ErrorKind kinds[] = {ErrorKind::kNone, ErrorKind::kFile, ErrorKind::kFormat, ErrorKind::kOutOfMemory,
                               ErrorKind::kOptions};
    return kinds[value / 100];
}

TEST(Abi, EveryCodeHasTheKindOfItsHundredAndANameOfItsOwn) {
    std::set<std::string> names;
    for (const auto& c : kCodes) {
        const auto value = static_cast<std::int32_t>(c.code);
        SCOPED_TRACE(std::string(c.enumerator) + " = " + std::to_string(value));
        ASSERT_TRUE(value == 0 || (value >= 100 && value < 500));
        EXPECT_EQ(errorKindOf(c.code), kindOfHundred(value));
        const std::string name = errorCodeName(c.code);
        EXPECT_EQ(name, nameOfEnumerator(c.enumerator));
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
    }
    EXPECT_EQ(names.count("unknown"), 0u);
}

TEST(Abi, ValuesThatAreNoCodeAreUnknown) {
    // Every value of every kind's hundred and around them: the listed ones
    // have their names, the others none.
    std::set<std::int32_t> listed;
    for (const auto& c : kCodes) listed.insert(static_cast<std::int32_t>(c.code));
    for (std::int32_t value = -2; value < 1000; ++value) {
        const std::string name = errorCodeName(static_cast<ErrorCode>(value));
        EXPECT_EQ(name == "unknown", listed.count(value) == 0) << value << ": " << name;
    }
    for (std::int32_t value : {INT32_MIN, INT32_MAX, 0x10000 + 100})
        EXPECT_STREQ(errorCodeName(static_cast<ErrorCode>(value)), "unknown") << value;
}

}  // namespace
}  // namespace bumpnorm::testing
