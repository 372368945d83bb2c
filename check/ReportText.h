#pragma once

// A check report as text, as the tool's --check prints it: a few lines for
// people, or one JSON object on one line for programs (docs/check.md lists
// its fields). Each finding is followed by its remedy in the tool's words
// ("convert with --dequantize"): the JSON is the tool's, and the library's
// callers in other languages read the same object.

#include <string>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm::check {

// "normal map", "heightmap", "unknown"; "up", "down", "undetermined".
const char* kindName(PictureKind kind);
const char* conventionName(YConvention y);

// The report for people, each line ending in '\n'.
std::string reportLines(const CheckReport& report);

// One JSON object and '\n'.
std::string reportJson(const CheckReport& report);

// The JSON object of a file that could not be read, for reason: what keeps
// it from being read, without the words that name the file.
std::string unreadableJson(const std::string& path, const std::string& reason);

// The reason in a failed check's message: the message without the
// "cannot read 'PATH': " that names the file (a message without them, as
// for running out of memory, whole).
std::string reasonOf(const std::string& path, const std::string& message);

// text as a JSON string, quotes included: control characters escaped, and
// bytes that are not UTF-8 replaced by U+FFFD.
std::string jsonString(const std::string& text);

}  // namespace bumpnorm::check
