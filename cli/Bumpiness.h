#pragma once

// The numbers of the command line: the bumpiness word, --bumpiness and the
// physical units.

#include <optional>
#include <string>

namespace bumpnorm {

// Reads the whole of text as one number, as strtod reads one in the C locale,
// with white space allowed around it.
std::optional<double> parseBumpiness(const std::string& text);

}  // namespace bumpnorm
