#pragma once

// Removing the temporary file of an output when SIGINT, SIGTERM or SIGHUP
// ends the run, so that an interrupted run leaves the directory as it was.
//
// A signal handler can only reach state that exists before the signal, so the
// path to remove lives in one fixed-size static slot: the one piece of process
// state in this code. The slot holds at most one path at a time; an output
// that finds it taken (a second output being written at the same moment in
// another thread) is still written safely, but an interrupt leaves its
// temporary file behind.

#include <signal.h>

namespace bumpnorm {

// Installs the handlers for the lifetime of the object and restores the
// previous actions afterwards. Signals that were ignored when the process
// started (nohup, a background job) stay ignored. After removing the file the
// handler restores the default action and raises the signal again, so that the
// caller sees the signal in the exit status. One instance, in main().
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    static constexpr int kSignalCount = 3;
    struct sigaction previous_[kSignalCount] = {};
    bool installed_[kSignalCount] = {};
};

// Blocks the three signals in the calling thread for the lifetime of the
// object, so that creating a file and naming it in the slot (or renaming it
// and clearing the slot) happen as one step as far as the handler can tell.
class InterruptBlock {
public:
    InterruptBlock();
    ~InterruptBlock();
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

private:
    sigset_t saved_;
};

// Names the file that an interrupt removes. False when the slot is taken or
// the path does not fit; the caller then simply goes without.
bool removeOnInterrupt(const char* path);
// Empties the slot filled by a successful removeOnInterrupt.
void forgetRemoveOnInterrupt();

}  // namespace bumpnorm
