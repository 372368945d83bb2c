#pragma once

// The exit statuses of the tool, the same for every kind of run.

namespace bumpnorm {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // a file could not be read or written, or a checked picture has a problem
constexpr int kExitUsage = 2;    // missing or invalid arguments

}  // namespace bumpnorm
