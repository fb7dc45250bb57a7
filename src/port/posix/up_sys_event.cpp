// Auto-reset events on a condition variable.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "port/common/os_sys.h"

// An event is a flag guarded by its own mutex, with a condition variable to wake waiters.
// Signalling sets the flag, and the wait that sees it clears it, so a signal sent before anyone
// waits is kept, while several signals with no wait between them count as one. A waiter gives up
// the caller's lock first and takes it back last.
struct up_event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
};

up_event* up_os_event_create() {
    auto* event = new (std::nothrow) up_event;
    if (!event) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock read in up_event_wait, which builds the absolute deadline; it also
    // keeps changes to the wall clock from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&event->mutex, nullptr) == 0;
    if (ok && pthread_cond_init(&event->cond, &attr) != 0) {
        pthread_mutex_destroy(&event->mutex);
        ok = false;
    }
    pthread_condattr_destroy(&attr);
    if (!ok) {
        delete event;
        return nullptr;
    }
    event->signalled = false;
    return event;
}

void up_event_signal(up_event* event) {
    if (!event) return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
}

int up_event_wait(up_event* event, up_mutex* lock, int timeoutMs) {
    if (!event) return UP_WAIT_NO_EVENT;
    // Releases one level of a recursive lock, so the caller must hold it exactly once for others
    // to get in. A signal that arrives before the event's mutex is taken is not lost, because the
    // flag keeps it.
    if (lock) up_mutex_unlock(lock);
    timespec deadline{};
    if (timeoutMs >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    int result = UP_WAIT_SIGNALLED;
    pthread_mutex_lock(&event->mutex);
    // The loop absorbs spurious wakeups and a signal already consumed by another waiter. With the
    // flag already set it waits not at all, so a timeout of 0 is a poll.
    while (!event->signalled) {
        int rc = timeoutMs >= 0 ? pthread_cond_timedwait(&event->cond, &event->mutex, &deadline)
                                : pthread_cond_wait(&event->cond, &event->mutex);
        if (rc == ETIMEDOUT) {
            result = UP_WAIT_TIMEOUT;
            break;
        }
        if (rc != 0) {
            // Made positive so an error cannot be mistaken for the negative UP_WAIT_ codes.
            result = rc > 0 ? rc : -rc;
            break;
        }
    }
    if (result == UP_WAIT_SIGNALLED) event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    // Retaken after the event's mutex is released: a thread that holds this lock while signalling
    // would otherwise deadlock with this one.
    if (lock) up_mutex_lock(lock);
    return result;
}

void up_event_destroy(up_event* event) {
    if (!event) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}
