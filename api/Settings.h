#pragma once

// The public options (bumpnorm/bumpnorm.h) as the pipeline's settings.

#include <optional>
#include <string>

#include "bumpnorm/bumpnorm.h"
#include "pipeline/Pipeline.h"

namespace bumpnorm {

// The internal settings for options, or a message naming the option that is
// out of range.
std::optional<ConvertSettings> settingsFor(const Options& options, std::string& message);

}  // namespace bumpnorm
