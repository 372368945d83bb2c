#pragma once

// The check's reading of a file: every heightmap the converter reads, with
// the same stream rules ("-" and other streams read to their end) and the
// plan's decode options (RAW by its name), and no output's size bound; a
// PNG file streamed row by row, so that memory grows with its width alone;
// and DDS and KTX2 textures, level by level.

#include <string>

#include "bumpnorm/bumpnorm.h"
#include "common/Error.h"

namespace bumpnorm {

// Reads the file at path and checks it into report (a whole report of this
// version's layout). False, with error set, when it cannot be read or memory
// runs out.
bool checkFile(const std::string& path, CheckReport& report, Error& error);

}  // namespace bumpnorm
