// The diagnostics log: off unless a path is set; every call opens, appends and closes the file.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/sys.h"

namespace {
constexpr size_t kBufferSize = 102400;
constexpr LONGLONG kMaxLogSize = 12204800;

char g_logBuffer[kBufferSize];
std::string g_logPath;  // in the ANSI code page, as CreateFileA takes it
bool g_logPathSet = false;
bool g_envRead = false;

struct LogLockState {
    LogLockState() { InitializeCriticalSection(&section); }
    ~LogLockState() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};
LogLockState g_logLock;

class LogLock {
  public:
    LogLock() {
        EnterCriticalSection(&g_logLock.section);
        if (!g_envRead) {
            g_envRead = true;
            const char* env = std::getenv("TONVELA_LOG");
            if (env && *env && !g_logPathSet) {
                g_logPath = env;
                g_logPathSet = true;
            }
        }
    }
    ~LogLock() { LeaveCriticalSection(&g_logLock.section); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

// The log file while one call writes; closed again when the call ends.
class LogFileHandle {
  public:
    LogFileHandle() {
        if (!g_logPathSet) return;
        const char* path = g_logPath.c_str();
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
    void Append(const char* text, bool lineFeed) {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER zero{}, end{};
        if (!SetFilePointerEx(handle_, zero, &end, FILE_END)) return;
        if (end.QuadPart >= kMaxLogSize) return;
        std::string line(text);
        if (lineFeed) line.push_back('\n');
        size_t done = 0;
        while (done < line.size()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(line.size() - done);
            if (!WriteFile(handle_, line.data() + done, chunk, &written, nullptr) || written == 0)
                break;
            done += written;
        }
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

const char* LastComponent(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p;
    }
    if (!last || last[1] == '\0') return path;
    return last + 1;
}
}  // namespace

void up_log_set_path(const char* path) {
    LogLock hold;
    g_logPathSet = path != nullptr;
    g_logPath = path ? path : "";
}

void up_log_header(const char* sourcePath, int line, const char* function) {
    LogLock hold;
    std::memset(g_logBuffer, 0, sizeof g_logBuffer);
    snprintf(g_logBuffer, sizeof g_logBuffer, "[%15s#%4d][%18s]",
             LastComponent(sourcePath ? sourcePath : ""), line, function ? function : "");
    LogFileHandle file;
    file.Append(g_logBuffer, false);
}

void up_log_warning(const char* format, ...) {
    LogLock hold;
    if (!format) {
        snprintf(g_logBuffer, sizeof g_logBuffer, "%s", "(up_log_warning) the text is NULL");
    } else if (std::strlen(format) < kBufferSize) {
        va_list args;
        va_start(args, format);
        vsnprintf(g_logBuffer, sizeof g_logBuffer, format, args);
        va_end(args);
    } else {
        snprintf(g_logBuffer, sizeof g_logBuffer, "%s",
                 "warning!!! print buffer size is only 8 KB");
    }
    {
        LogFileHandle file;
        file.Append(g_logBuffer, true);
    }
    std::memset(g_logBuffer, 0, sizeof g_logBuffer);
}
