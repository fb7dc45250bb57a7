// Locks, threads and sleep on the Windows kernel.
#include <windows.h>

#include <new>

#include "port/common/os_sys.h"

struct up_mutex {
    CRITICAL_SECTION section;
};

namespace {
constexpr SIZE_T kThreadStackBytes = 1048576;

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

void up_sleep_ms(int ms) {
    if (ms < 0) return;
    Sleep(static_cast<DWORD>(ms));
}
