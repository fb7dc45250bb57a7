// Locks, threads and sleep on POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "port/common/os_sys.h"

// Wraps POSIX threads as recursive locks, detached or joinable threads, and a sleep. Both ways of
// starting a thread pass a start record through ThreadMain to up_thread_enter and draw identifiers
// from one shared atomic counter. A joinable thread's handle must end in one successful join or
// one detach, since either deletes it.
struct up_mutex {
    pthread_mutex_t mutex;
};

namespace {
// Identifiers are this counter's values, not the system's thread ids; 0 is kept free to mean that
// no thread was made.
std::atomic<uint32_t> g_nextThreadId{1};

void* ThreadMain(void* start) {
    // One step above normal; refused without the right to raise priority, which is harmless.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -1);
    up_thread_enter(start);
    return nullptr;
}
}  // namespace

up_mutex* up_mutex_create() {
    auto* lock = new (std::nothrow) up_mutex;
    if (!lock) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that holds the lock can take it again; each lock then needs its own
    // unlock before another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete lock;
        return nullptr;
    }
    return lock;
}

int up_mutex_lock(up_mutex* lock) {
    if (!lock) return -1;
    pthread_mutex_lock(&lock->mutex);
    return 0;
}

int up_mutex_unlock(up_mutex* lock) {
    if (!lock) return -1;
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

void up_mutex_destroy(up_mutex* lock) {
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

// On failure `start` is left unfreed and still belongs to the caller, unlike in up_thread_start,
// which frees the record it made.
uint32_t up_os_thread_spawn(void* start) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    uint32_t id = g_nextThreadId.fetch_add(1);
    // After 4294967295 the counter wraps to 0; that value is skipped by drawing again.
    return id != 0 ? id : g_nextThreadId.fetch_add(1);
}

struct up_thread {
    pthread_t thread;
};

// The new thread owns the start record once pthread_create succeeds; before that, each failure
// path frees what was made so far. `id` is written after the thread has started, so fn may run
// before the identifier is there.
up_thread* up_thread_start(up_thread_fn fn, void* arg, uint32_t* id) {
    if (!fn) return nullptr;
    auto* handle = new (std::nothrow) up_thread;
    if (!handle) return nullptr;
    void* start = up_thread_start_record(fn, arg);
    if (!start) {
        delete handle;
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    int rc = pthread_create(&handle->thread, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        up_thread_start_free(start);
        delete handle;
        return nullptr;
    }
    uint32_t n = g_nextThreadId.fetch_add(1);
    if (id) *id = n != 0 ? n : g_nextThreadId.fetch_add(1);
    return handle;
}

int up_thread_join(up_thread* thread, int timeoutMs) {
    if (!thread) return 0;
    timespec deadline{};
    // pthread_timedjoin_np takes an absolute time on the realtime clock, hence not the monotonic
    // one.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second. Example: 1500 ms from 10 s 700000000 ns gives 11 s
    // 1200000000 ns, carried to 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // Any failure, not just a timeout, is reported as UP_WAIT_TIMEOUT and leaves the handle valid.
    if (pthread_timedjoin_np(thread->thread, nullptr, &deadline) != 0) return UP_WAIT_TIMEOUT;
    delete thread;
    return 0;
}

void up_thread_detach(up_thread* thread) {
    if (!thread) return;
    pthread_detach(thread->thread);
    delete thread;
}

void up_sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps just the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
