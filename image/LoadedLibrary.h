#pragma once

// A format library loaded when a reader first needs it and closed with the
// reader, so that a run on any other format never loads it.

#include "platform/Platform.h"

namespace bumpnorm {

class LoadedLibrary {
public:
    LoadedLibrary() = default;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() { platform::closeSharedLibrary(handle_); }

    // False when the system has no library by that name.
    bool open(const char* name) {
        handle_ = platform::openSharedLibrary(name);
        return handle_ != nullptr;
    }

    // Points function at the library's symbol called name; false, with
    // function null, when the library has none.
    template <typename Function>
    bool bind(Function& function, const char* name) const {
        function = reinterpret_cast<Function>(platform::sharedLibrarySymbol(handle_, name));
        return function != nullptr;
    }

private:
    void* handle_ = nullptr;
};

}  // namespace bumpnorm
