// Interrupt cleanup with a console control handler. Windows runs the handler
// in a thread of its own, so instead of blocking signals the writer and the
// handler take turns on one lock: the handler waits until the writer has
// both created and named its file (or renamed it and emptied the slot).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <mutex>

#include "platform/InterruptCleanup.h"
#include "platform/RemovalSlots.h"

namespace bumpnorm {
namespace {

// Taken by InterruptBlock and by the handler; recursive, since removing a
// temporary file inside a block takes it again.
std::recursive_timed_mutex turns;
// The handler's wait for a block to end is bounded, as on POSIX, so that a
// thread stuck inside one (on a stalled file system, say) cannot keep the
// process alive.
constexpr std::chrono::milliseconds kMaxBlockWait{2000};

BOOL WINAPI removeAndEnd(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Kept until the process ends, so that no new file appears: a
            // block begun meanwhile never returns.
            static_cast<void>(turns.try_lock_for(kMaxBlockWait));
            removeForInterrupt();
            break;
        default:
            break;
    }
    // The next handler, the system's, ends the process as Ctrl-C does.
    return FALSE;
}

}  // namespace

InterruptHandlers::InterruptHandlers() {
    installed_[0] = SetConsoleCtrlHandler(removeAndEnd, TRUE) != 0;
}

InterruptHandlers::~InterruptHandlers() {
    if (installed_[0]) SetConsoleCtrlHandler(removeAndEnd, FALSE);
}

InterruptBlock::InterruptBlock() {
    turns.lock();
}

InterruptBlock::~InterruptBlock() {
    turns.unlock();
}

void removeArmedPath(const char* path) {
    // The handler runs as an ordinary thread, but converts on its own stack
    // all the same: a UTF-8 path never has more UTF-16 units than bytes.
    wchar_t wide[kMaxRemovalPath];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, static_cast<int>(kMaxRemovalPath)) <= 0) return;
    DeleteFileW(wide);
}

}  // namespace bumpnorm
