// Auto-reset events on kernel event objects.
#include <windows.h>

#include "port/common/os_sys.h"

namespace {
// The up_event pointer is the kernel handle itself, with no object behind it to dereference.
HANDLE ToHandle(up_event* event) {
    return reinterpret_cast<HANDLE>(event);
}
}  // namespace

up_event* up_os_event_create() {
    return reinterpret_cast<up_event*>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void up_event_signal(up_event* event) {
    if (!event) return;
    SetEvent(ToHandle(event));
}

int up_event_wait(up_event* event, up_mutex* lock, int timeoutMs) {
    if (!event) return UP_WAIT_NO_EVENT;
    // A signal that lands between this unlock and the wait is not lost: the event stays set until
    // a wait takes it.
    if (lock) up_mutex_unlock(lock);
    DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    DWORD rc = WaitForSingleObject(ToHandle(event), wait);
    // Retaken after a timeout or a failure too, so the caller holds the lock again on return.
    if (lock) up_mutex_lock(lock);
    if (rc == WAIT_OBJECT_0) return UP_WAIT_SIGNALLED;
    if (rc == WAIT_TIMEOUT) return UP_WAIT_TIMEOUT;
    return -1;  // WAIT_FAILED: a handle that is no event, say
}

void up_event_destroy(up_event* event) {
    if (!event) return;
    CloseHandle(ToHandle(event));
}
