// The log's lock and file appends on the Windows kernel.
#include <windows.h>

#include "port/common/os_log.h"

namespace {
struct LogLockState {
    LogLockState() { InitializeCriticalSection(&section); }
    ~LogLockState() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};
LogLockState g_logLock;

// The log file while one call writes; closed again when the call ends.
class LogFileHandle {
  public:
    explicit LogFileHandle(const char* path) {
        bool exists = GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
        handle_ =
            CreateFileA(path, GENERIC_WRITE, 0, nullptr, exists ? OPEN_EXISTING : CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~LogFileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    LogFileHandle(const LogFileHandle&) = delete;
    LogFileHandle& operator=(const LogFileHandle&) = delete;

    // Appends unless the file has reached its cap; the end's position is the file's size.
    void Append(const char* text, size_t length, int64_t capBytes) {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER zero{}, end{};
        if (!SetFilePointerEx(handle_, zero, &end, FILE_END)) return;
        if (end.QuadPart >= capBytes) return;
        size_t done = 0;
        while (done < length) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(length - done);
            if (!WriteFile(handle_, text + done, chunk, &written, nullptr) || written == 0) break;
            done += written;
        }
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
}  // namespace

void up_os_log_lock() {
    EnterCriticalSection(&g_logLock.section);
}

void up_os_log_unlock() {
    LeaveCriticalSection(&g_logLock.section);
}

void up_os_log_append(const char* path, const char* text, size_t length, int64_t capBytes) {
    LogFileHandle file(path);
    file.Append(text, length, capBytes);
}
