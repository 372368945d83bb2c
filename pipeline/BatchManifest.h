#pragma once

// The manifest of a batch run: a JSON file that tells every input by its
// relative path, size, modification time and SHA-256, the options, and
// every output's name and SHA-256, so that a farm that split a batch into
// shards can check what each job read and wrote, and cache outputs by the
// content they were made from. docs/farms.md describes its fields.

#include <string>

#include "bumpnorm/bumpnorm.h"
#include "common/Error.h"
#include "pipeline/Batch.h"

namespace bumpnorm {

// The manifest's text: the inputs in the order of their relative paths.
std::string batchManifest(const BatchFiles& request, const Options& options, const BatchPlan& plan,
                          const BatchOutcome& outcome);

// Writes it to path, replacing the file only once it is complete ("-":
// standard output). On failure error's message is one line naming the file.
bool writeBatchManifest(const std::string& path, const std::string& text, bool fsync, Error& error);

}  // namespace bumpnorm
