// Locks, threads and sleep on the Windows kernel.
#include <windows.h>

#include <new>

#include "port/common/os_sys.h"

// A critical section may be entered again by the thread that holds it, and needs one unlock for
// each lock. It must not be copied or moved, hence the heap object behind a pointer.
struct up_mutex {
    CRITICAL_SECTION section;
};

namespace {
constexpr SIZE_T kThreadStackBytes = 1048576;

// Gives up_thread_enter the signature that CreateThread expects; the exit code is always 0.
DWORD WINAPI ThreadMain(LPVOID start) {
    up_thread_enter(start);
    return 0;
}
}  // namespace

up_mutex* up_mutex_create() {
    auto* lock = new (std::nothrow) up_mutex;
    if (!lock) return nullptr;
    InitializeCriticalSection(&lock->section);
    return lock;
}

int up_mutex_lock(up_mutex* lock) {
    if (!lock) return -1;
    EnterCriticalSection(&lock->section);
    return 0;
}

int up_mutex_unlock(up_mutex* lock) {
    if (!lock) return -1;
    LeaveCriticalSection(&lock->section);
    return 0;
}

void up_mutex_destroy(up_mutex* lock) {
    if (!lock) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

// Returns the thread's id, or 0 on failure, a value Windows never uses for a thread. On failure
// `start` is not freed here.
uint32_t up_os_thread_spawn(void* start) {
    DWORD id = 0;
    // Suspended, so the raised priority is in force before the first instruction runs.
    HANDLE thread =
        CreateThread(nullptr, kThreadStackBytes, ThreadMain, start, CREATE_SUSPENDED, &id);
    if (!thread) return 0;
    SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(thread);
    CloseHandle(thread);  // detached: nobody joins it
    return id;
}

struct up_thread {
    HANDLE handle;
};

// Unlike up_os_thread_spawn it keeps the handle, so the result must go to up_thread_join or
// up_thread_detach.
up_thread* up_thread_start(up_thread_fn fn, void* arg, uint32_t* id) {
    if (!fn) return nullptr;
    auto* thread = new (std::nothrow) up_thread;
    if (!thread) return nullptr;
    void* start = up_thread_start_record(fn, arg);
    if (!start) {
        delete thread;
        return nullptr;
    }
    DWORD threadId = 0;
    thread->handle =
        CreateThread(nullptr, kThreadStackBytes, ThreadMain, start, CREATE_SUSPENDED, &threadId);
    if (!thread->handle) {
        // No thread exists to take the record over, so it is freed here.
        up_thread_start_free(start);
        delete thread;
        return nullptr;
    }
    SetThreadPriority(thread->handle, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(thread->handle);
    if (id) *id = threadId;
    return thread;
}

int up_thread_join(up_thread* thread, int timeoutMs) {
    if (!thread) return 0;
    // A timeout of -1 converts to 0xFFFFFFFF, which is INFINITE, and 0 only polls. After
    // UP_WAIT_TIMEOUT the object remains valid and can be joined again.
    if (WaitForSingleObject(thread->handle, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        return UP_WAIT_TIMEOUT;
    }
    CloseHandle(thread->handle);
    delete thread;
    return 0;
}

// Closing the handle does not stop the thread; `thread` must not be used afterwards.
void up_thread_detach(up_thread* thread) {
    if (!thread) return;
    CloseHandle(thread->handle);
    delete thread;
}

void up_sleep_ms(int ms) {
    // Without this test -1 would convert to INFINITE and sleep for ever.
    if (ms < 0) return;
    Sleep(static_cast<DWORD>(ms));
}
