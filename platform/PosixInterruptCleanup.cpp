// Interrupt cleanup with POSIX signals.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "platform/InterruptCleanup.h"
#include "platform/RemovalSlots.h"

namespace bumpnorm {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handshake between the handler and the threads that create or rename
// files: `blocked` counts the threads inside an InterruptBlock, `interrupted`
// is set once a handler has begun. Both are lock-free atomics, which a handler
// may read.
struct Handshake {
    std::atomic<int> blocked{0};
    std::atomic<bool> interrupted{false};
};
Handshake handshake;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");
// Every path the system takes fits in a slot.
static_assert(PATH_MAX <= kMaxRemovalPath);

constexpr long kMaxBlockWaitMilliseconds = 2000;

// clock_gettime is async-signal-safe.
long monotonicMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

extern "C" void removeAndReraise(int signalNumber) {
    // Only async-signal-safe calls and lock-free atomics: unlink, sigaction
    // (via SA_RESETHAND the action is already the default) and raise. The
    // handler never runs on a thread inside a block, whose signals are
    // blocked, so the wait ends as soon as the other threads leave theirs.
    // The wait is bounded, so that a thread stuck inside a block (on a
    // stalled file system, say) cannot keep the process alive.
    handshake.interrupted.store(true);
    const long deadline = monotonicMilliseconds() + kMaxBlockWaitMilliseconds;
    while (handshake.blocked.load() != 0 && monotonicMilliseconds() < deadline) {
    }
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

InterruptHandlers::InterruptHandlers() {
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

InterruptHandlers::~InterruptHandlers() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (installed_[i]) ::sigaction(kCleanupSignals[i], previousAction(previous_[i]), nullptr);
    }
}

InterruptBlock::InterruptBlock() {
    static_assert(sizeof saved_ >= sizeof(sigset_t));
    const sigset_t set = cleanupSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
    handshake.blocked.fetch_add(1);
    // A handler on another thread has begun and may already be removing
    // files: nothing new may be created. The handler ends the process.
    if (handshake.interrupted.load()) {
        handshake.blocked.fetch_sub(1);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

InterruptBlock::~InterruptBlock() {
    handshake.blocked.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

void removeArmedPath(const char* path) {
    ::unlink(path);
}

}  // namespace bumpnorm
