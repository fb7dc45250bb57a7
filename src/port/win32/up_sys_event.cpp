// Auto-reset events on kernel event objects.
#include <windows.h>

#include <atomic>

#include "port/sys.h"

namespace {
std::atomic<int> g_failEventCreates{0};

bool TakeEventFailure() {
    int n = g_failEventCreates.load();
    while (n > 0) {
        if (g_failEventCreates.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

HANDLE ToHandle(up_event* event) {
    return reinterpret_cast<HANDLE>(event);
}
}  // namespace

up_event* up_event_create() {
    HANDLE handle = TakeEventFailure() ? nullptr : CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!handle) {
        // The one failure the library logs; its location is part of the log's format.
        up_log_header(__FILE__, 82, "up_event_create");
        up_log_warning("Fail to init a event");
    }
    return reinterpret_cast<up_event*>(handle);
}

void up_event_signal(up_event* event) {
    if (!event) return;
    SetEvent(ToHandle(event));
}

int up_event_wait(up_event* event, up_mutex* lock, int timeoutMs) {
    if (!event) return UP_WAIT_NO_EVENT;
    if (lock) up_mutex_unlock(lock);
    DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    DWORD rc = WaitForSingleObject(ToHandle(event), wait);
    if (lock) up_mutex_lock(lock);
    if (rc == WAIT_OBJECT_0) return UP_WAIT_SIGNALLED;
    if (rc == WAIT_TIMEOUT) return UP_WAIT_TIMEOUT;
    return -1;  // WAIT_FAILED: a handle that is no event, say
}

void up_event_destroy(up_event* event) {
    if (!event) return;
    CloseHandle(ToHandle(event));
}

void up_test_fail_event_creates(int count) {
    g_failEventCreates.store(count);
}
