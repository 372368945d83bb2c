// Interrupt cleanup with a console control handler. Windows runs the handler
// in a thread of its own, so instead of blocking signals the writer and the
// handler take turns on one lock: the handler waits until the writer has
// both created and named its file (or renamed it and emptied the slot).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/InterruptCleanup.h"

namespace bumpnorm {
namespace {

// The longest path a slot holds, in UTF-8 bytes, as PATH_MAX on Linux; a
// longer one goes without removal on an interrupt.
constexpr std::size_t kMaxSlotPath = 4096;

// A slot that the handler reads: `claimed` hands it to one output at a time,
// `armed` says that `path` is complete.
struct RemovalSlot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> armed{false};
    char path[kMaxSlotPath];
};
RemovalSlot slots[kRemovalSlots];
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

int removeOnInterrupt(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= kMaxSlotPath) return -1;
    for (int i = 0; i < kRemovalSlots; ++i) {
        RemovalSlot& slot = slots[i];
        if (slot.claimed.exchange(true)) continue;
        std::memcpy(slot.path, path, length + 1);
        slot.armed.store(true);
        return i;
    }
    return -1;
}

void forgetRemoveOnInterrupt(int slot) {
    if (slot < 0 || slot >= kRemovalSlots) return;
    slots[slot].armed.store(false);
    slots[slot].claimed.store(false);
}

void removeForInterrupt() {
    // The handler runs as an ordinary thread, so it may convert and allocate.
    for (RemovalSlot& slot : slots) {
        if (!slot.armed.load()) continue;
        const int length = MultiByteToWideChar(CP_UTF8, 0, slot.path, -1, nullptr, 0);
        if (length <= 0) continue;
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, slot.path, -1, wide.data(), length);
        DeleteFileW(wide.c_str());
    }
}

}  // namespace bumpnorm
