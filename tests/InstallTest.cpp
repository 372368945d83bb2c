// The installed tree as a library user meets it: files in place, and the
// library example built against it with CMake and with pkg-config.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "KnownPictures.h"
#include "TestSupport.h"
#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::testing {
namespace {

RunResult shell(const std::string& command) {
    return runProgram({"/bin/sh", "-c", command});
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A PNG heightmap, as the example expects.
Bytes smallHeightmap() {
    return pngFileOf(knownPicture(8, 6, 1, 8, 30, 1));
}

std::string textOf(const std::string& path) {
    const Bytes bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

// libbumpnorm.so.MAJOR: the SONAME changes with the major version, which
// changes whenever the ABI does (Options is allocated by the caller).
std::string sharedLibrarySoname() {
    const std::string version = BUMPNORM_VERSION;
    return "libbumpnorm.so." + version.substr(0, version.find('.'));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The functions that the C header declares: each name bumpnorm_... before
// an opening parenthesis.
std::set<std::string> cHeaderFunctions() {
    const std::string header = textOf(std::string(BUMPNORM_SOURCE_DIR) + "/include/bumpnorm/bumpnorm_c.h");
    const auto inName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::set<std::string> names;
    for (std::size_t at = header.find("bumpnorm_"); at != std::string::npos; at = header.find("bumpnorm_", at + 1)) {
        if (at > 0 && inName(header[at - 1])) continue;
        std::size_t end = at;
        while (end < header.size() && inName(header[end])) ++end;
        if (end < header.size() && header[end] == '(') names.insert(header.substr(at, end - at));
    }
    return names;
}

TEST(Install, SharedLibraryExportsOnlyTheApi) {
    const RunResult symbols = runProgram({"/bin/sh", "-c",
                                          "nm -D --defined-only -C --format=posix " + quoted(BUMPNORM_SHARED_LIBRARY) +
                                              " | sed 's/ [A-Za-z] [0-9a-f]*.*$//'"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    const std::vector<std::string> names = linesOf(symbols.out);
    EXPECT_FALSE(names.empty());
    // The C functions: exactly those of the C header.
    const std::set<std::string> cFunctions = cHeaderFunctions();
    EXPECT_GT(cFunctions.size(), 20u);
    std::set<std::string> cExported;
    for (const std::string& name : names) {
        bool api = false;
        for (const char* prefix :
             {"bumpnorm::", "typeinfo for bumpnorm::", "typeinfo name for bumpnorm::", "vtable for bumpnorm::"})
            api = api || name.rfind(prefix, 0) == 0;
        if (cFunctions.count(name) != 0) {
            api = true;
            cExported.insert(name);
        }
        EXPECT_TRUE(api) << name;
    }
    EXPECT_EQ(cExported, cFunctions);
    const RunResult dynamic = runProgram({"/bin/sh", "-c", "objdump -p " + quoted(BUMPNORM_SHARED_LIBRARY)});
    const std::string soname = sharedLibrarySoname();
    EXPECT_NE(dynamic.out.find("SONAME               " + soname + "\n"), std::string::npos) << dynamic.out;
    // The tool carries the library inside it.
    const RunResult tool = runProgram({"/bin/sh", "-c", "objdump -p " + quoted(BUMPNORM_BINARY)});
    EXPECT_EQ(tool.out.find("libbumpnorm"), std::string::npos) << tool.out;
}

// The write pause that the fault tests use lives only in their own build of
// the tool: the shipped programs do not even hold the variable's name.
TEST(Install, ShippedBinariesLackTheTestHook) {
    const std::string hook = "BUMPNORM_TEST_WRITE_PAUSE_MS";
    for (const char* path : {BUMPNORM_BINARY, BUMPNORM_SHARED_LIBRARY, BUMPNORM_STATIC_LIBRARY}) {
        const std::string bytes = textOf(path);
        EXPECT_EQ(bytes.find(hook), std::string::npos) << path;
    }
    EXPECT_NE(textOf(BUMPNORM_HOOKED_BINARY).find(hook), std::string::npos);
}

// The program and the CMake file that the README's library section shows,
// whole, are the ones that the install and package tests build.
TEST(Install, ReadmeShowsTheLibraryExampleThatIsBuilt) {
    const std::string readme = textOf(std::string(BUMPNORM_SOURCE_DIR) + "/README.md");
    const std::size_t section = readme.find("\n## Library\n");
    ASSERT_NE(section, std::string::npos);
    for (const auto& [language, file] : {std::pair<std::string, std::string>{"cpp", "example.cpp"},
                                         std::pair<std::string, std::string>{"cmake", "CMakeLists.txt"}}) {
        const std::string fence = "```" + language + "\n";
        const std::size_t begin = readme.find(fence, section);
        ASSERT_NE(begin, std::string::npos) << language;
        const std::size_t end = readme.find("```\n", begin + fence.size());
        ASSERT_NE(end, std::string::npos) << language;
        EXPECT_EQ(readme.substr(begin + fence.size(), end - begin - fence.size()),
                  textOf(std::string(BUMPNORM_SOURCE_DIR) + "/examples/library/" + file));
    }
}

// A program built against another major version passes an Options of
// another layout: CMake finds the package only for the same major version.
TEST(Install, CMakePackageMatchesOnlyItsOwnMajorVersion) {
    TempDir work;
    const fs::path prefix = work.path() / "prefix";
    const RunResult install =
        runProgram({BUMPNORM_CMAKE, "--install", BUMPNORM_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string project = "cmake_minimum_required(VERSION 3.20)\n"
                                "project(wants LANGUAGES CXX)\n"
                                "find_package(bumpnorm ${WANT} REQUIRED)\n";
    writeFile(work.file("CMakeLists.txt"), Bytes(project.begin(), project.end()));
    const std::string version = BUMPNORM_VERSION;
    const int major = std::stoi(version.substr(0, version.find('.')));
    const struct {
        std::string wanted;
        bool found;
    } cases[] = {{std::to_string(major), true},
                 {version, true},
                 {std::to_string(major - 1), false},
                 {std::to_string(major + 1), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        const RunResult configured =
            runProgram({BUMPNORM_CMAKE, "-S", work.path().string(), "-B", work.file("build-" + c.wanted),
                        "-DWANT=" + c.wanted, "-DCMAKE_CXX_COMPILER=" + std::string(BUMPNORM_CXX_COMPILER),
                        "-DCMAKE_PREFIX_PATH=" + prefix.string()});
        EXPECT_EQ(configured.status == 0, c.found) << configured.out << configured.err;
    }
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
         {"include/bumpnorm/bumpnorm.h", "lib/libbumpnorm.a", "lib/libbumpnorm.so",
          "lib/cmake/bumpnorm/bumpnormConfig.cmake", "lib/cmake/bumpnorm/bumpnormConfigVersion.cmake",
          "lib/pkgconfig/bumpnorm.pc", "bin/bumpnorm", "share/man/man1/bumpnorm.1"})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    EXPECT_TRUE(fs::exists(prefix / "lib" / sharedLibrarySoname()));
    // The .pc file names the prefix given at install time.
    EXPECT_NE(textOf((prefix / "lib/pkgconfig/bumpnorm.pc").string()).find("prefix=" + prefix.string() + "\n"),
              std::string::npos);
    // The public headers, C++ and C, are the only ones installed.
    std::vector<std::string> headers;
    for (const auto& entry : fs::recursive_directory_iterator(prefix / "include"))
        if (entry.is_regular_file()) headers.push_back(fs::relative(entry.path(), prefix / "include").string());
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"bumpnorm/bumpnorm.h", "bumpnorm/bumpnorm_c.h"}));

    // The example does what the tool does with the same options.
    const std::string heightmap = work.file("height.png"), output = work.file("normal.png");
    writeFile(heightmap, smallHeightmap());
    const RunResult tool = runBumpnormBinary({heightmap, "2", work.file("tool.png"), "--kernel", "sobel", "--y-down"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    const Bytes expected = readFile(work.file("tool.png"));

    const std::string example = std::string(BUMPNORM_SOURCE_DIR) + "/examples/library";
    const std::string cmakeConfigure = quoted(BUMPNORM_CMAKE) + " -S " + quoted(example) +
                                       " -DCMAKE_CXX_COMPILER=" + quoted(BUMPNORM_CXX_COMPILER) +
                                       " -DCMAKE_PREFIX_PATH=" + quoted(prefix.string());
    const std::string pkgConfig = "PKG_CONFIG_PATH=" + quoted((prefix / "lib/pkgconfig").string()) + " pkg-config";
    const std::string compile = quoted(BUMPNORM_CXX_COMPILER) + " -std=c++17 " + quoted(example + "/example.cpp");
    const std::string libraryPath = "LD_LIBRARY_PATH=" + quoted((prefix / "lib").string()) + " ";
    const struct {
        const char* name;
        std::string build;
        std::string program;
        bool shared;
    } builds[] = {
        {"find_package", cmakeConfigure + " -B build-shared && " + quoted(BUMPNORM_CMAKE) + " --build build-shared",
         "build-shared/example", true},
        {"find_package, static",
         cmakeConfigure + " -DEXAMPLE_STATIC=ON -B build-static && " + quoted(BUMPNORM_CMAKE) + " --build build-static",
         "build-static/example", false},
        {"pkg-config", compile + " -o pc-shared $(" + pkgConfig + " --cflags --libs bumpnorm)", "pc-shared", true},
        // The static library picked by name over the shared one beside it.
        {"pkg-config --static",
         compile + " -o pc-static $(" + pkgConfig + " --cflags bumpnorm) $(" + pkgConfig +
             " --static --libs bumpnorm | sed 's/-lbumpnorm /-l:libbumpnorm.a /')",
         "pc-static", false},
    };
    for (const auto& build : builds) {
        SCOPED_TRACE(build.name);
        const RunResult built = shell("cd " + quoted(work.path().string()) + " && " + build.build);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const std::string program = (work.path() / build.program).string();
        const RunResult needed = shell("objdump -p " + quoted(program) + " | grep NEEDED");
        EXPECT_EQ(needed.out.find(sharedLibrarySoname()) != std::string::npos, build.shared) << needed.out;
        const RunResult result =
            shell((build.shared ? libraryPath : "") + quoted(program) + " " + quoted(heightmap) + " " + quoted(output));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "bumpnorm " BUMPNORM_VERSION " wrote " + output + " (8 x 6)\n");
        EXPECT_EQ(readFile(output), expected);
        fs::remove(output);
    }

    // The C example, compiled as C99 against the same tree, with CMake and
    // with pkg-config: the tool's bytes, then the tool's check line.
    const std::string cExample = std::string(BUMPNORM_SOURCE_DIR) + "/examples/c";
    const struct {
        const char* name;
        std::string build;
        std::string program;
    } cBuilds[] = {
        {"C, find_package",
         quoted(BUMPNORM_CMAKE) + " -S " + quoted(cExample) + " -DCMAKE_C_COMPILER=" + quoted(BUMPNORM_C_COMPILER) +
             " -DCMAKE_PREFIX_PATH=" + quoted(prefix.string()) + " -B build-c && " + quoted(BUMPNORM_CMAKE) +
             " --build build-c",
         "build-c/normal_map"},
        {"C, pkg-config",
         quoted(BUMPNORM_C_COMPILER) + " -std=c99 -Wall -Wextra -pedantic -Werror " +
             quoted(cExample + "/normal_map.c") + " -o pc-c $(" + pkgConfig + " --cflags --libs bumpnorm)",
         "pc-c"},
    };
    for (const auto& build : cBuilds) {
        SCOPED_TRACE(build.name);
        const RunResult built = shell("cd " + quoted(work.path().string()) + " && " + build.build);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const std::string program = (work.path() / build.program).string();
        const RunResult result = shell(libraryPath + quoted(program) + " " + quoted(heightmap) + " " + quoted(output));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(output), expected);
        const RunResult check = runBumpnormBinary({"--check", "--json", output});
        EXPECT_EQ(result.out, "bumpnorm " BUMPNORM_VERSION " wrote " + output + "\n" + check.out);
        fs::remove(output);
    }
}

}  // namespace
}  // namespace bumpnorm::testing
