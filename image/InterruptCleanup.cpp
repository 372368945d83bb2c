#include "image/InterruptCleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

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
    if (slot.armed.load()) ::unlink(slot.path);
    ::raise(signalNumber);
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
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kCleanupSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = removeAndReraise;
        action.sa_mask = cleanupSignalSet();
        // The default action is back by the time the handler runs, so the
        // signal it raises again ends the process once the handler returns.
        action.sa_flags = SA_RESETHAND;
        installed_[i] = ::sigaction(kCleanupSignals[i], &action, &previous_[i]) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (installed_[i]) ::sigaction(kCleanupSignals[i], &previous_[i], nullptr);
    }
}

InterruptBlock::InterruptBlock() {
    const sigset_t set = cleanupSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

InterruptBlock::~InterruptBlock() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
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

}  // namespace bumpnorm
