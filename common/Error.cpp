#include "common/Error.h"

#include <cerrno>

namespace bumpnorm {

ErrorKind errorKindOf(ErrorCode code) noexcept {
    const auto value = static_cast<std::int32_t>(code);
    if (value == 0) return ErrorKind::kNone;
    switch (value / 100) {
        case 1:
            return ErrorKind::kFile;
        case 2:
            return ErrorKind::kFormat;
        case 3:
            return ErrorKind::kOutOfMemory;
        case 4:
            return ErrorKind::kOptions;
        default:
            return ErrorKind::kFile;
    }
}

const char* errorCodeName(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::kNone: return "none";
        case ErrorCode::kFileNotFound: return "file_not_found";
        case ErrorCode::kPermissionDenied: return "permission_denied";
        case ErrorCode::kDiskFull: return "disk_full";
        case ErrorCode::kNotARegularFile: return "not_a_regular_file";
        case ErrorCode::kReadFailed: return "read_failed";
        case ErrorCode::kWriteFailed: return "write_failed";
        case ErrorCode::kLibraryMissing: return "library_missing";
        case ErrorCode::kNotAPicture: return "not_a_picture";
        case ErrorCode::kUnsupportedKind: return "unsupported_kind";
        case ErrorCode::kDamaged: return "damaged";
        case ErrorCode::kTruncated: return "truncated";
        case ErrorCode::kTooLarge: return "too_large";
        case ErrorCode::kNoAlpha: return "no_alpha";
        case ErrorCode::kNotANumber: return "not_a_number";
        case ErrorCode::kRawShapeUnknown: return "raw_shape_unknown";
        case ErrorCode::kOutOfMemory: return "out_of_memory";
        case ErrorCode::kBadOption: return "bad_option";
        case ErrorCode::kConflictingOptions: return "conflicting_options";
        case ErrorCode::kOutputCannotHold: return "output_cannot_hold";
        case ErrorCode::kCompressionCannotHold: return "compression_cannot_hold";
        case ErrorCode::kBadArgument: return "bad_argument";
    }
    return "unknown";
}

ErrorCode codeOfErrno(int errnoValue, bool writing) {
    switch (errnoValue) {
        case ENOENT:
        case ENOTDIR:
            return ErrorCode::kFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorCode::kPermissionDenied;
        case ENOSPC:
        case EFBIG:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ErrorCode::kDiskFull;
        case EISDIR:
            return ErrorCode::kNotARegularFile;
        // ENOMEM from a call is the system's own memory, not a buffer of the
        // library's: a failed read or write like any other.
        default:
            return writing ? ErrorCode::kWriteFailed : ErrorCode::kReadFailed;
    }
}

Error Error::system(int errnoValue, std::string message, bool writing) {
    return {codeOfErrno(errnoValue, writing), std::move(message)};
}

}  // namespace bumpnorm
