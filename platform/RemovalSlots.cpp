// The removal slots, for every system. A signal handler reads them, so they
// are fixed static storage, read and written through lock-free atomics alone.

#include "platform/RemovalSlots.h"

#include <atomic>
#include <cstring>

#include "platform/InterruptCleanup.h"

namespace bumpnorm {
namespace {

// A slot that the handler reads. `claimed` hands the slot to one output at a
// time; `armed` says that `path` is complete and may be removed.
struct RemovalSlot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> armed{false};
    char path[kMaxRemovalPath];
};
RemovalSlot slots[kRemovalSlots];
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

}  // namespace

int removeOnInterrupt(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= kMaxRemovalPath) return -1;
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
    for (RemovalSlot& slot : slots)
        if (slot.armed.load()) removeArmedPath(slot.path);
}

}  // namespace bumpnorm
