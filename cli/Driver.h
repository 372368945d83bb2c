#pragma once

#include <string>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm {

// The whole run, from arguments to exit status (cli/ExitStatus.h).
int runBumpnorm(int argc, const char* const* argv);

// What the tool prints after "bumpnorm: " for a failed call of the library:
// its message, then the option that mends it by its code (the library's
// messages name none of the tool's options), then for the options' kind the
// pointer to the help.
std::string failureLine(const Status& status);

}  // namespace bumpnorm
