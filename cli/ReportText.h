#pragma once

// A check report as text: a few lines for people, or one JSON object on one
// line for programs.

#include <string>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm {

// "normal map", "heightmap", "unknown"; "up", "down", "undetermined".
const char* kindName(PictureKind kind);
const char* conventionName(YConvention y);

// The report for people, each line ending in '\n'.
std::string reportLines(const CheckReport& report);

// One JSON object and '\n'.
std::string reportJson(const CheckReport& report);

// The JSON object of a file that could not be read.
std::string unreadableJson(const std::string& path, const std::string& message);

// text as a JSON string, quotes included: control characters escaped, and
// bytes that are not UTF-8 replaced by U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace bumpnorm
