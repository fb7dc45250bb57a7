#include "devices/library_lock.h"

#include <chrono>

#include "port/sys.h"

AudioLibraryLock& AudioLibraryMutex() {
    // Never destroyed: a given-up open may still hold it while the process exits.
    static auto* mutex = new AudioLibraryLock;
    return *mutex;
}

bool AudioLibraryTryLockFor(int boundMs) {
    // Polled rather than a timed mutex: the thread sanitizer cannot follow the timed take, and a
    // wait here only happens while an open holds the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        if (AudioLibraryMutex().try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        up_sleep_ms(1);
    }
}
