#pragma once

// The tool's run from its words to its exit status, which main() calls: the
// check (cli/CheckCommand.h), a batch with --output-dir, or one conversion;
// and the exit statuses and usage line that the tool's callers rely on.

#include <optional>
#include <string>

namespace bumpnorm {

// Exit statuses of a run.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the heightmap could not be read or the output not written
constexpr int kExitUsage = 2;    // missing arguments or a bumpiness that is not a number

constexpr const char* kUsageLine = "Usage: [heightmap file] [bumpiness level] [output file]\n";

// Reads the whole of text as one number, as strtod reads one in the C locale,
// with white space allowed around it.
std::optional<double> parseBumpiness(const std::string& text);

// The whole run, from arguments to exit status.
int runBumpnorm(int argc, const char* const* argv);

}  // namespace bumpnorm
