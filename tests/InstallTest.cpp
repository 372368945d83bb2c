// The installed tree as a library user meets it: files in place, and the
// library example built against it with CMake and with pkg-config.

#include <gtest/gtest.h>

#include "BmpFixtures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

RunResult shell(const std::string& command) {
    return runProgram({"/bin/sh", "-c", command});
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Bytes smallHeightmap() {
    std::vector<std::vector<Rgb>> rows(6);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) rows[r].push_back({std::uint8_t(r * 40 + c * 17), 0, 0});
    BmpFixture f;
    f.width = 8;
    f.height = 6;
    f.pixelData = storeRows24(rows);
    return f.build();
}

std::string textOf(const std::string& path) {
    const Bytes bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(Install, SharedLibraryExportsOnlyTheApi) {
    const RunResult symbols = runProgram({"/bin/sh", "-c",
                                          "nm -D --defined-only -C --format=posix " + quoted(BUMPNORM_SHARED_LIBRARY) +
                                              " | sed 's/ [A-Za-z] [0-9a-f]*.*$//'"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    const std::vector<std::string> names = linesOf(symbols.out);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
        bool api = false;
        for (const char* prefix :
             {"bumpnorm::", "typeinfo for bumpnorm::", "typeinfo name for bumpnorm::", "vtable for bumpnorm::"})
            api = api || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(api) << name;
    }
    const RunResult dynamic = runProgram({"/bin/sh", "-c", "objdump -p " + quoted(BUMPNORM_SHARED_LIBRARY)});
    const std::string version = BUMPNORM_VERSION;
    const std::string soname = "libbumpnorm.so." + version.substr(0, version.find('.'));
    EXPECT_NE(dynamic.out.find("SONAME               " + soname + "\n"), std::string::npos) << dynamic.out;
    // The tool carries the library inside it.
    const RunResult tool = runProgram({"/bin/sh", "-c", "objdump -p " + quoted(BUMPNORM_BINARY)});
    EXPECT_EQ(tool.out.find("libbumpnorm"), std::string::npos) << tool.out;
}

TEST(Install, ReadmeShowsTheLibraryExampleThatIsBuilt) {
    const std::string readme = textOf(std::string(BUMPNORM_SOURCE_DIR) + "/README.md");
    const std::size_t section = readme.find("\n## Library\n");
    ASSERT_NE(section, std::string::npos);
    const std::string fence = "```cpp\n";
    const std::size_t begin = readme.find(fence, section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("```\n", begin + fence.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(begin + fence.size(), end - begin - fence.size()),
              textOf(std::string(BUMPNORM_SOURCE_DIR) + "/examples/library/example.cpp"));
}

TEST(Install, LibraryExampleBuildsBothWaysAgainstTheInstalledTree) {
    if (kSanitized) GTEST_SKIP() << "a sanitized library cannot be loaded by an uninstrumented example: skipped";
    TempDir work;
    // pkg-config's output cannot carry spaces through the shell's $(...).
    const fs::path prefix = work.path() / "prefix";
    const RunResult install =
        runProgram({BUMPNORM_CMAKE, "--install", BUMPNORM_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char* file :
         {"include/bumpnorm/bumpnorm.h", "lib/libbumpnorm.a", "lib/libbumpnorm.so", "lib/libbumpnorm.so.1",
          "lib/cmake/bumpnorm/bumpnormConfig.cmake", "lib/cmake/bumpnorm/bumpnormConfigVersion.cmake",
          "lib/pkgconfig/bumpnorm.pc", "bin/bumpnorm", "share/man/man1/bumpnorm.1"})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    // The public header is the only one installed.
    std::vector<std::string> headers;
    for (const auto& entry : fs::recursive_directory_iterator(prefix / "include"))
        if (entry.is_regular_file()) headers.push_back(fs::relative(entry.path(), prefix / "include").string());
    EXPECT_EQ(headers, std::vector<std::string>{"bumpnorm/bumpnorm.h"});

    const std::string example = std::string(BUMPNORM_SOURCE_DIR) + "/examples/library";
    const fs::path cmakeBuild = work.path() / "cmake-build";
    const RunResult configure = shell(
        quoted(BUMPNORM_CMAKE) + " -S " + quoted(example) + " -B " + quoted(cmakeBuild.string()) +
        " -DCMAKE_CXX_COMPILER=" + quoted(BUMPNORM_CXX_COMPILER) + " -DCMAKE_PREFIX_PATH=" + quoted(prefix.string()) +
        " && " + quoted(BUMPNORM_CMAKE) + " --build " + quoted(cmakeBuild.string()));
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;

    const fs::path pkgConfigExample = work.path() / "example-pkg-config";
    const std::string pkgConfig =
        "PKG_CONFIG_PATH=" + quoted((prefix / "lib/pkgconfig").string()) + " pkg-config --cflags --libs bumpnorm";
    const RunResult compile = shell(quoted(BUMPNORM_CXX_COMPILER) + " -std=c++17 " + quoted(example + "/example.cpp") +
                                    " -o " + quoted(pkgConfigExample.string()) + " $(" + pkgConfig + ")");
    ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

    // The example must do what the same calls do in this process.
    const std::string heightmap = work.file("height.bmp"), output = work.file("normal.png");
    writeFile(heightmap, smallHeightmap());
    bumpnorm::Options options;
    options.bumpiness = 2.0;
    options.kernel = bumpnorm::SlopeKernel::kSobel;
    options.yDown = true;
    bumpnorm::Picture heights, normals;
    bumpnorm::Status expected = bumpnorm::readHeightmap(heightmap, heights);
    if (expected) expected = bumpnorm::makeNormalMap(heights, options, normals);
    if (expected) expected = bumpnorm::writeNormalMap(normals, output, options);
    const Bytes expectedBytes = readFile(output);
    fs::remove(output);

    const struct {
        const char* name;
        std::string command;
    } runs[] = {
        {"find_package", quoted((cmakeBuild / "example").string())},
        {"pkg-config",
         "LD_LIBRARY_PATH=" + quoted((prefix / "lib").string()) + " " + quoted(pkgConfigExample.string())},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const RunResult result = shell(run.command + " " + quoted(heightmap) + " " + quoted(output));
        if (expected) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(readFile(output), expectedBytes);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, expected.message + "\n");
            EXPECT_FALSE(fs::exists(output));
        }
        fs::remove(output);
    }
}

}  // namespace
}  // namespace bumpnorm::testing
