// Interrupt cleanup with a console control handler. Windows runs the handler
// in a thread of its own, so instead of blocking signals the writer and the
// handler take turns on one lock: the handler waits until the writer has
// both created and named its file (or renamed it and emptied the slot).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "image/InterruptCleanup.h"

namespace bumpnorm {
namespace {

// Longest path the wide calls take, in UTF-16 units.
constexpr int kMaxWidePath = 32768;

struct RemovalSlot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> armed{false};
    wchar_t path[kMaxWidePath];
};
RemovalSlot slot;
// Taken by InterruptBlock and by the handler; recursive, since removing a
// temporary file inside a block takes it again.
std::recursive_mutex turns;

BOOL WINAPI removeAndEnd(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Kept until the process ends, so that no new file appears.
            turns.lock();
            removeForInterrupt();
            break;
        default:
            break;
    }
    // The next handler, the system's, ends the process as Ctrl-C does.
    return FALSE;
}

}  // namespace

InterruptCleanup::InterruptCleanup() {
    installed_[0] = SetConsoleCtrlHandler(removeAndEnd, TRUE) != 0;
}

InterruptCleanup::~InterruptCleanup() {
    if (installed_[0]) SetConsoleCtrlHandler(removeAndEnd, FALSE);
}

InterruptBlock::InterruptBlock() {
    turns.lock();
}

InterruptBlock::~InterruptBlock() {
    turns.unlock();
}

bool removeOnInterrupt(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0 || length > kMaxWidePath) return false;
    if (slot.claimed.exchange(true)) return false;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, slot.path, length);
    slot.armed.store(true);
    return true;
}

void forgetRemoveOnInterrupt() {
    slot.armed.store(false);
    slot.claimed.store(false);
}

void removeForInterrupt() {
    if (slot.armed.load()) DeleteFileW(slot.path);
}

}  // namespace bumpnorm
