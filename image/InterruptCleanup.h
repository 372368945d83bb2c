#pragma once

// Removing the temporary file of an output when SIGINT, SIGTERM or SIGHUP
// (on Windows: Ctrl-C, Ctrl-Break, closing the console, logging off or
// shutting down) ends the run, so that an interrupted run leaves the
// directory as it was. The implementations are in platform/.
//
// A signal handler can only reach state that exists before the signal, so the
// path to remove lives in one fixed-size static slot: the one piece of process
// state in this code. The slot holds at most one path at a time; an output
// that finds it taken (a second output being written at the same moment in
// another thread) is still written safely, but an interrupt leaves its
// temporary file behind.

#include <cstdint>

namespace bumpnorm {

// Installs the handlers for the lifetime of the object and restores the
// previous actions afterwards. Signals that were ignored when the process
// started (nohup, a background job) stay ignored. After removing the file the
// handler restores the default action and raises the signal again, so that the
// caller sees the signal in the exit status (on Windows the system's own
// handler then ends the process). One instance, in main().
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    static constexpr int kSignalCount = 3;
    // The previous actions, as the platform keeps them.
    alignas(16) unsigned char previous_[kSignalCount][256] = {};
    bool installed_[kSignalCount] = {};
};

// Blocks the three signals in the calling thread for the lifetime of the
// object, so that creating a file and naming it in the slot (or renaming it
// and clearing the slot) happen as one step as far as the handler can tell.
// On Windows, where the handler runs in a thread of its own, the handler
// waits for the block to end instead.
class InterruptBlock {
public:
    InterruptBlock();
    ~InterruptBlock();
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

private:
    // The signal mask as it was, as the platform keeps it.
    alignas(16) unsigned char saved_[256] = {};
};

// Names the file that an interrupt removes. False when the slot is taken or
// the path does not fit; the caller then simply goes without.
bool removeOnInterrupt(const char* path);
// Empties the slot filled by a successful removeOnInterrupt.
void forgetRemoveOnInterrupt();
// What the handler does before the process ends: removes the file named in
// the slot, if any. Tests call it directly where they cannot interrupt.
void removeForInterrupt();

}  // namespace bumpnorm
