#pragma once

// What the tests share: temporary folders, whole-file reads and writes,
// running the tool or another program with its output captured, the folder
// of shared test files, and whether the build runs under a sanitizer. Only the
// standard library and the system's headers: the tests of the public API use
// it too.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators and runtimes some tests cannot run under, and which run the
// exhaustive tests on a sample of their cases (CaseSample).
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

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The cases that an exhaustive test (every file of a suite, every length a
// file can be cut to, every combination of options) checks. The normal build
// checks them all. The sanitizer builds run each case many times slower and
// would spend most of their time going over the same code again, so there a
// test checks one case out of each run of `step` in a row. Which one is a
// fixed pseudo-random choice, the same at every test run so that a failure
// comes back, and, unlike every step-th case, not always the same value of
// an inner loop whose length the step divides.
class CaseSample {
public:
    explicit CaseSample(std::uint32_t step) : step_(kSanitized && step > 1 ? step : 1) {}

    // Whether to check the next case; asked once for each case, in order.
    bool take() {
        if (step_ == 1) return true;
        const std::uint64_t index = next_++;
        return index % step_ == placeInRun(index / step_);
    }

    // Calls use(index) for each of the cases numbered 0 to count - 1 that
    // take() would take, without asking for the others.
    template <class Use>
    void forEachOf(std::uint64_t count, Use&& use) const {
        if (step_ == 1) {
            for (std::uint64_t index = 0; index < count; ++index) use(index);
            return;
        }
        for (std::uint64_t run = 0; run * step_ < count; ++run) {
            const std::uint64_t index = run * step_ + placeInRun(run);
            if (index < count) use(index);
        }
    }

private:
    // splitmix64's mix of the run's number.
    std::uint64_t placeInRun(std::uint64_t run) const {
        std::uint64_t z = run + 0x9E3779B97F4A7C15u;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return (z ^ (z >> 31)) % step_;
    }

    std::uint64_t step_;
    std::uint64_t next_ = 0;
};

// The cases of a list that a CaseSample of the given step takes, in order.
template <class Case>
std::vector<Case> sampleOf(const std::vector<Case>& cases, std::uint32_t step) {
    CaseSample sample(step);
    std::vector<Case> taken;
    for (const Case& c : cases)
        if (sample.take()) taken.push_back(c);
    return taken;
}

// Skips a test whose setup only POSIX systems have, saying which.
#define BUMPNORM_SKIP_ON_WINDOWS(why) \
    do {                                 \
        if (::bumpnorm::testing::kWindows) GTEST_SKIP() << "POSIX only: " << (why); \
    } while (false)

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // A name no other test holds: the clock and a counter, created anew
        // until one is free.
        static unsigned counter = 0;
        for (;;) {
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            path_ = fs::temp_directory_path() / ("bumpnorm-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(tick) + "-" + std::to_string(++counter));
            std::error_code taken;
            if (fs::create_directory(path_, taken)) break;
        }
#else
        std::string pattern = (fs::temp_directory_path() / "bumpnorm-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // The path of name in the directory, UTF-8 on every system.
    std::string file(const std::string& name) const { return (path_ / fs::u8path(name)).u8string(); }

private:
    fs::path path_;
};

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(fs::u8path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

#ifdef _WIN32
inline std::wstring widePath(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

// One argument quoted as CommandLineToArgvW and the C runtime read it back.
inline std::wstring quotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// Runs a program with the given arguments (argv[0] included), capturing its
// standard output and error in files; extraEnv entries (NAME=VALUE) are added
// to this process's environment.
inline RunResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto openCapture = [&](const std::string& path) {
        return CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = openCapture(outPath), err = openCapture(errPath);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    std::wstring commandLine;
    for (const auto& a : args) commandLine += (commandLine.empty() ? L"" : L" ") + quotedArgument(widePath(a));
    std::wstring environment;
    if (!extraEnv.empty()) {
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) environment.append(e).push_back(L'\0');
        FreeEnvironmentStringsW(block);
        for (const auto& e : extraEnv) environment.append(widePath(e)).push_back(L'\0');
        environment.push_back(L'\0');
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    RunResult result;
    // Under Wine on a busy machine a start occasionally fails for want of
    // resources: a few more tries, then the reason in the result.
    constexpr int kStartTries = 5;
    DWORD startError = ERROR_SUCCESS;
    for (int tries = 0; tries < kStartTries; ++tries) {
        if (CreateProcessW(widePath(args[0]).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : environment.data(), nullptr, &startup, &process)) {
            startError = ERROR_SUCCESS;
            break;
        }
        startError = GetLastError();
        Sleep(200);
    }
    if (startError == ERROR_SUCCESS) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    auto slurp = [](const std::string& p) {
        const auto bytes = readFile(p);
        return std::string(bytes.begin(), bytes.end());
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    if (startError != ERROR_SUCCESS) result.err += "could not start: error " + std::to_string(startError);
    return result;
}
#else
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
#endif

inline RunResult runBumpnormBinary(std::vector<std::string> args) {
    args.insert(args.begin(), BUMPNORM_BINARY);
    return runProgram(args);
}

// The directory of shared test files beside the project, or "" when absent.
inline std::string sharedDir() {
    const fs::path dir = BUMPNORM_SHARED_DIR;
    return fs::is_directory(dir / "bmpsuite") ? dir.string() : std::string();
}

}  // namespace bumpnorm::testing
