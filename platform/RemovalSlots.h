#pragma once

// The table of removal slots behind removeOnInterrupt, forgetRemoveOnInterrupt
// and removeForInterrupt (InterruptCleanup.h), the same on every system
// (RemovalSlots.cpp). Each system's interrupt cleanup supplies the handlers,
// the handshake of InterruptBlock and the one call that removes a file.

#include <cstddef>

namespace bumpnorm {

// The room a slot has for a path, its terminating NUL included: PATH_MAX on
// Linux; UTF-8 bytes on Windows. A longer path goes without removal on an
// interrupt.
constexpr std::size_t kMaxRemovalPath = 4096;

// Removes the file named in an armed slot, for removeForInterrupt. On POSIX
// it runs in a signal handler: async-signal-safe calls only, no allocation.
// Defined by each system's interrupt cleanup.
void removeArmedPath(const char* path);

}  // namespace bumpnorm
