#pragma once

// Removing the temporary files of outputs when SIGINT, SIGTERM or SIGHUP
// (on Windows: Ctrl-C, Ctrl-Break, closing the console, logging off or
// shutting down) ends the run, so that an interrupted run leaves the
// directory as it was. The table of slots (removeOnInterrupt and the two
// functions after it) is written once for every system, in RemovalSlots.cpp;
// each system's handlers and InterruptBlock are in PosixInterruptCleanup.cpp
// (signals) and Win32InterruptCleanup.cpp (a console control handler).
//
// A signal handler can only reach state that exists before the signal, so the
// paths to remove live in a fixed table of static slots: the one piece of
// process state in this code. Each output being written holds one slot; an
// output that finds every slot taken (more outputs being written at the same
// moment than kRemovalSlots) is still written safely, but an interrupt leaves
// its temporary file behind.

#include <cstdint>

namespace bumpnorm {

// Outputs that may be written at the same moment with their temporary files
// removed on an interrupt: as many as the most threads a run uses.
constexpr int kRemovalSlots = 64;

// Installs the handlers for the lifetime of the object and restores the
// previous actions afterwards. Signals that were ignored when the process
// started (nohup, a background job) stay ignored. After removing the files the
// handler restores the default action and raises the signal again, so that the
// caller sees the signal in the exit status (on Windows the system's own
// handler then ends the process). One instance, in main().
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

private:
    static constexpr int kSignalCount = 3;
    // The previous actions, as the platform keeps them.
    alignas(16) unsigned char previous_[kSignalCount][256] = {};
    bool installed_[kSignalCount] = {};
};

// Blocks the three signals in the calling thread for the lifetime of the
// object, and marks a file being created, so that creating a file and naming
// it in a slot (or renaming it and clearing the slot) happen as one step as
// far as the handler can tell, whichever thread the handler runs on: a
// handler that starts meanwhile waits for the step to end. Once a handler has
// started, a new block never returns: the process is about to end. (On
// Windows, where the handler runs in a thread of its own, blocks and the
// handler take turns on one lock.)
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

// Names the file that an interrupt removes, in a free slot. Returns the slot,
// or -1 when every slot is taken or the path does not fit; the caller then
// simply goes without.
int removeOnInterrupt(const char* path);
// Empties a slot returned by removeOnInterrupt.
void forgetRemoveOnInterrupt(int slot);
// What the handler does before the process ends: removes the files named in
// the slots. Tests call it directly where they cannot interrupt.
void removeForInterrupt();

}  // namespace bumpnorm
