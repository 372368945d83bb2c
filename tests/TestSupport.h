#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/Image.h"

extern char** environ;

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators and runtimes some tests cannot run under.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BUMPNORM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BUMPNORM_TEST_SANITIZED 1
#endif
#endif
#ifndef BUMPNORM_TEST_SANITIZED
#define BUMPNORM_TEST_SANITIZED 0
#endif

namespace bumpnorm::testing {

constexpr bool kSanitized = BUMPNORM_TEST_SANITIZED != 0;

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "bumpnorm-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// The argument and environment lists of a spawned program: args (argv[0]
// included), and this process's environment plus extraEnv.
struct SpawnLists {
    SpawnLists(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> environment;
    std::vector<char*> argv, envp;
};

// Runs a program with the given arguments (argv[0] included), capturing its
// standard output and error.
inline RunResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnLists lists(args, extraEnv);
    pid_t pid = -1;
    RunResult result;
    if (posix_spawn(&pid, lists.argv[0], &actions, nullptr, lists.argv.data(), lists.envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const std::string& p) {
        const auto bytes = readFile(p);
        return std::string(bytes.begin(), bytes.end());
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

inline RunResult runBumpnormBinary(std::vector<std::string> args) {
    args.insert(args.begin(), BUMPNORM_BINARY);
    return runProgram(args);
}

// The directory of shared test files beside the project, or "" when absent.
inline std::string sharedDir() {
    const fs::path dir = BUMPNORM_SHARED_DIR;
    return fs::is_directory(dir / "bmpsuite") ? dir.string() : std::string();
}

// The record's pixels as a flat byte vector.
inline std::vector<std::uint8_t> pixelBytes(const Image& image) {
    return {image.pixels.get(), image.pixels.get() + image.byteCount()};
}

}  // namespace bumpnorm::testing
