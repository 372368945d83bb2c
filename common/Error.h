#pragma once

// The one error of the library's code: a code from the public list
// (bumpnorm/bumpnorm.h) and a one-line message. Readers, writers and the
// generator return one; none prints it. The message is a short phrase that
// follows "cannot read heightmap 'PATH': " or "cannot write 'PATH': ", which
// the pipeline adds; for kOutOfMemory it stands on its own.

#include <cstdint>
#include <string>

#include "bumpnorm/bumpnorm.h"

namespace bumpnorm {

struct Error {
    ErrorCode code = ErrorCode::kNone;
    std::string message;

    ErrorKind kind() const { return errorKindOf(code); }
    bool failed() const { return code != ErrorCode::kNone; }

    // A failure of the system's call with errno value `code`, in message's
    // words; `writing` picks the code for the errno values that have none of
    // their own.
    static Error system(int errnoValue, std::string message, bool writing);
    // A file that cannot be read or written, for no reason that errno tells.
    static Error file(std::string message) { return {ErrorCode::kReadFailed, std::move(message)}; }
    static Error writing(std::string message) { return {ErrorCode::kWriteFailed, std::move(message)}; }
    // A file that breaks its format's rules.
    static Error format(std::string message) { return {ErrorCode::kDamaged, std::move(message)}; }
    static Error format(ErrorCode code, std::string message) { return {code, std::move(message)}; }
    static Error outOfMemory(std::int64_t width, std::int64_t height);
};

// The code of errno value `errnoValue`; `writing` as for Error::system.
ErrorCode codeOfErrno(int errnoValue, bool writing);

}  // namespace bumpnorm
