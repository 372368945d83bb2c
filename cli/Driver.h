#pragma once

namespace bumpnorm {

// The whole run, from arguments to exit status (cli/ExitStatus.h).
int runBumpnorm(int argc, const char* const* argv);

}  // namespace bumpnorm
