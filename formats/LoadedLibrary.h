#pragma once

// A format library loaded when a reader first needs it and closed with the
// reader, so that a run on any other format never loads it. A build that
// links the libraries in (BUMPNORM_LINKED_FORMAT_LIBRARIES: the static
// Windows program) takes each function's address instead.

#include <string>

#include "common/Image.h"
#include "platform/Platform.h"

// Binds member to the library's function symbol through the bind(function,
// name-or-address) that loadFormatLibrary hands its caller.
#if defined(BUMPNORM_LINKED_FORMAT_LIBRARIES)
#define BUMPNORM_BIND(member, symbol) bind(member, &::symbol)
#else
#define BUMPNORM_BIND(member, symbol) bind(member, #symbol)
#endif

namespace bumpnorm {

#if defined(BUMPNORM_LINKED_FORMAT_LIBRARIES)

class LoadedLibrary {
public:
    LoadedLibrary() = default;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // The library is part of the program.
    bool open(const char*) { return true; }

    template <typename Function>
    bool bind(Function& function, Function address) const {
        function = address;
        return function != nullptr;
    }
};

#else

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

#endif

// A reader's library, as its messages name it.
struct FormatLibrary {
    const char* files;    // "JPEG files"
    const char* library;  // "libjpeg"
    const char* name;     // the shared library's file name
    const char* package;  // the Debian package that has it
};

// Opens the library, then bindAll(bind) binds each function it needs with
// BUMPNORM_BIND. False, with the reader's message, when the library or any
// of its functions is missing.
template <typename BindAll>
bool loadFormatLibrary(LoadedLibrary& loaded, const FormatLibrary& named, BindAll bindAll, Error& error) {
    if (!loaded.open(named.name)) {
        error = {ErrorCode::kLibraryMissing, std::string(named.files) + " need " + named.library + " " + named.name +
                                                 " (Debian package " + named.package + ")"};
        return false;
    }
    bool found = true;
    bindAll([&](auto& function, auto symbol) { found = loaded.bind(function, symbol) && found; });
    if (found) return true;
    error = {ErrorCode::kLibraryMissing,
             std::string(named.library) + " " + named.name + " lacks functions this reader needs"};
    return false;
}

}  // namespace bumpnorm
