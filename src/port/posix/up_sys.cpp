// Locks, threads and sleep on POSIX threads.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "port/common/os_sys.h"

// Callers hold only a pointer, so the pthread mutex keeps one address from init to destroy.
struct up_mutex {
    pthread_mutex_t mutex;
};

namespace {
// Starts at 1 because up_os_thread_spawn returns 0 for failure.
std::atomic<uint32_t> g_nextThreadId{1};

// glibc's pthread_t is an integer that the handle holds as it is.
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(up_os_thread));

void* ThreadMain(void* body) {
    // One step above normal; refused without the right to raise priority, which is harmless.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -1);
    up_thread_enter(static_cast<up_thread_body*>(body));
    return nullptr;
}
}  // namespace

// Recursive: the holding thread may lock again, and must unlock as many times before another
// thread gets in.
up_mutex* up_mutex_create() {
    auto* lock = new (std::nothrow) up_mutex;
    if (!lock) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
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

// The id comes from the counter, not from the pthread handle; `*thread` is written only on
// success, and the body may already be running by then.
uint32_t up_os_thread_spawn(up_thread_body* body, up_os_thread* thread) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t started;
    int rc = pthread_create(&started, &attr, ThreadMain, body);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    *thread = static_cast<up_os_thread>(started);
    uint32_t id = g_nextThreadId.fetch_add(1);
    // After 4294967295 the counter wraps to 0, so that value is skipped and the next one, 1, is
    // used.
    return id != 0 ? id : g_nextThreadId.fetch_add(1);
}

// A negative timeout waits without limit. After a timeout the thread is still joinable, so it must
// be joined again or detached.
bool up_os_thread_join(up_os_thread thread, int timeoutMs) {
    const auto handle = static_cast<pthread_t>(thread);
    if (timeoutMs < 0) return pthread_join(handle, nullptr) == 0;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // The deadline is absolute and needs nanoseconds below one second: 2500 ms from 10.7 s gives
    // 12 s + 1200000000 ns, carried to 13.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(handle, nullptr, &deadline) == 0;
}

void up_os_thread_detach(up_os_thread thread) {
    pthread_detach(static_cast<pthread_t>(thread));
}

void up_release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void up_sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into `ts`, so a signal doesn't restart the full wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int up_file_kind(const char* path) {
    if (!path || !*path) return UP_FILE_OTHER;
    struct stat st {};
    // stat follows links, so a dangling link counts as UP_FILE_NONE; other errors, such as a
    // denied directory, don't prove absence.
    if (stat(path, &st) != 0) return errno == ENOENT ? UP_FILE_NONE : UP_FILE_OTHER;
    return S_ISREG(st.st_mode) ? UP_FILE_REGULAR : UP_FILE_OTHER;
}
