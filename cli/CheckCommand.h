#pragma once

// `bumpnorm --check [--json] FILE...`: a report per picture on what it is
// and what is wrong with it.

namespace bumpnorm {

// Whether the words ask for the check: --check among the options (before
// any "--").
bool isCheckRun(int argc, const char* const* argv);

// The whole check run, from arguments to exit status: 0 when no file has a
// problem, 1 when one has or cannot be read, 2 for a usage error.
int runCheck(int argc, const char* const* argv);

}  // namespace bumpnorm
