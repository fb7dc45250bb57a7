// Locks, threads and sleep on the Windows kernel.
#include <windows.h>

#include <new>
#include <string>

#include "port/common/os_sys.h"

// A critical section may be entered again by the thread that holds it, and needs one unlock for
// each lock. It must not be copied or moved, hence the heap object behind a pointer.
struct up_mutex {
    CRITICAL_SECTION section;
};

namespace {
constexpr SIZE_T kThreadStackBytes = 1048576;

// Each thread of the library holds a reference to the library's own module, taken before the
// thread is made, so that a host's FreeLibrary while one runs (a module never ended, a stream
// held by a hung server) leaves its code mapped until the thread has left it.
DWORD WINAPI ThreadMain(LPVOID body) {
    up_thread_enter(static_cast<up_thread_body*>(body));
    HMODULE self = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ThreadMain), &self)) {
        // Never returns into the module, which the release may unload.
        FreeLibraryAndExitThread(self, 0);
    }
    return 0;
}

bool TakeModuleReference(HMODULE* module) {
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&ThreadMain), module) != 0;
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

uint32_t up_os_thread_spawn(up_thread_body* body, up_os_thread* thread) {
    HMODULE module = nullptr;
    if (!TakeModuleReference(&module)) return 0;
    DWORD id = 0;
    // Suspended, so the raised priority is in force before the first instruction runs.
    HANDLE handle =
        CreateThread(nullptr, kThreadStackBytes, ThreadMain, body, CREATE_SUSPENDED, &id);
    if (!handle) {
        FreeLibrary(module);
        return 0;
    }
    SetThreadPriority(handle, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(handle);
    *thread = reinterpret_cast<up_os_thread>(handle);
    return id;
}

bool up_os_thread_join(up_os_thread thread, int timeoutMs) {
    const auto handle = reinterpret_cast<HANDLE>(thread);
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (WaitForSingleObject(handle, wait) != WAIT_OBJECT_0) return false;
    CloseHandle(handle);
    return true;
}

void up_os_thread_detach(up_os_thread thread) {
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

// The process heap gives back what it frees on its own.
void up_release_free_memory() {}

void up_sleep_ms(int ms) {
    // Without this test -1 would convert to INFINITE and sleep for ever.
    if (ms < 0) return;
    Sleep(static_cast<DWORD>(ms));
}

int up_file_kind(const char* path) {
    if (!path || !*path) return UP_FILE_OTHER;
    // Paths are UTF-8 (see up_path_to_narrow): through the wide API, so any name is reached.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (units <= 0) return UP_FILE_OTHER;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], units) != units) {
        return UP_FILE_OTHER;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? UP_FILE_NONE
                                                                              : UP_FILE_OTHER;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return UP_FILE_OTHER;
    // Device names such as NUL or CON can pass the attribute test; only a disk file is regular.
    HANDLE file =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return UP_FILE_OTHER;
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_DISK ? UP_FILE_REGULAR : UP_FILE_OTHER;
}
