// The generation of the device set, over the platform's signature.
#include <atomic>
#include <mutex>

#include "port/common/os_device_set.h"

namespace {
std::mutex g_lock;
uint64_t g_generation = 1;  // under g_lock
uint64_t g_signature = 0;
bool g_haveSignature = false;
std::atomic<bool> g_invalid{false};
}  // namespace

// No timed renewal: a periodic one re-initialised the audio library (every device opened in
// both directions) while nothing had changed, the better part of an idle module's cost.
uint64_t up_device_set_generation(up_device_look look) {
    std::lock_guard<std::mutex> hold(g_lock);
    const uint64_t signature = up_os_device_set_signature(look);
    const bool invalid = g_invalid.exchange(false);
    if (!g_haveSignature || signature != g_signature || invalid) {
        ++g_generation;
        g_signature = signature;
        g_haveSignature = true;
    }
    return g_generation;
}

bool up_device_set_changed_since(uint64_t generation, up_device_look look) {
    return up_device_set_generation(look) != generation;
}

void up_device_set_invalidate() {
    g_invalid = true;
}
