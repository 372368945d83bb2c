// Interrupt cleanup with POSIX signals.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "image/InterruptCleanup.h"

namespace bumpnorm {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The slot that the handler reads. `claimed` hands the slot to one output at
// a time; `armed` says that `path` is complete and may be removed. Both are
// lock-free atomics, which a handler may read.
struct RemovalSlot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> armed{false};
    char path[PATH_MAX];
};
RemovalSlot slot;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

extern "C" void removeAndReraise(int signalNumber) {
    // Only async-signal-safe calls: unlink, sigaction (via SA_RESETHAND the
    // action is already the default) and raise.
    removeForInterrupt();
    ::raise(signalNumber);
}

struct sigaction* previousAction(unsigned char* storage) {
    return reinterpret_cast<struct sigaction*>(storage);
}

sigset_t cleanupSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

InterruptCleanup::InterruptCleanup() {
    static_assert(sizeof kCleanupSignals / sizeof kCleanupSignals[0] == kSignalCount);
    static_assert(sizeof previous_[0] >= sizeof(struct sigaction));
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kCleanupSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = removeAndReraise;
        action.sa_mask = cleanupSignalSet();
        // The default action is back by the time the handler runs, so the
        // signal it raises again ends the process once the handler returns.
        action.sa_flags = SA_RESETHAND;
        installed_[i] = ::sigaction(kCleanupSignals[i], &action, previousAction(previous_[i])) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (installed_[i]) ::sigaction(kCleanupSignals[i], previousAction(previous_[i]), nullptr);
    }
}

InterruptBlock::InterruptBlock() {
    static_assert(sizeof saved_ >= sizeof(sigset_t));
    const sigset_t set = cleanupSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

InterruptBlock::~InterruptBlock() {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

bool removeOnInterrupt(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof slot.path) return false;
    if (slot.claimed.exchange(true)) return false;
    std::memcpy(slot.path, path, length + 1);
    slot.armed.store(true);
    return true;
}

void forgetRemoveOnInterrupt() {
    slot.armed.store(false);
    slot.claimed.store(false);
}

void removeForInterrupt() {
    if (slot.armed.load()) ::unlink(slot.path);
}

}  // namespace bumpnorm
