#pragma once

#include <string>

#include "image/FileIo.h"
#include "image/Image.h"

namespace bumpnorm {

struct OutputOptions {
    // Sync the new file to the disk before it replaces the output.
    bool fsync = false;
};

// Where an encoded picture goes. A writer opens it, writes every byte through
// sink(), then commits; a writer that fails or gives up just lets it go, and
// the destructor cleans up whatever an uncommitted open left.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool open(const std::string& path, const OutputOptions& options, Error& error);
    ByteSink& sink() { return sink_; }
    // Finishes the file: after a true result the output holds the new bytes.
    bool commit(Error& error);
    // Gives up the output, leaving it as the run found it where that can be done.
    void abandon();

private:
    std::string path_;
    OutputOptions options_;
    UniqueFd fd_;
    FileSink sink_{-1};
    bool regular_ = false;
};

}  // namespace bumpnorm
