#pragma once

// What the tool prints about its own use: the usage line, printed alone when
// the words of a run are missing, and the help text below it for --help.

namespace bumpnorm {

// One line ending in '\n'.
extern const char* const kUsageLine;

// The text that --help prints after the usage line.
extern const char* const kHelpText;

}  // namespace bumpnorm
