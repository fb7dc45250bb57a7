// The diagnostics log: off unless a path is set; every line opens, appends and closes the file.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/common/os_log.h"
#include "port/sys.h"

namespace {
constexpr size_t kBufferSize = 102400;
constexpr int64_t kMaxLogSize = 12204800;

// Shared by all callers, so it is filled and written out only while a LogLock is held.
char g_logBuffer[kBufferSize];
std::string g_logPath;  // as the platform's file calls take it
bool g_logPathSet = false;
bool g_envRead = false;

class LogLock {
  public:
    LogLock() {
        up_os_log_lock();
        // The environment is read once, at the first lock. up_log_set_path takes the lock before
        // it assigns, so its path, or its null, replaces TONVELA_LOG for good.
        if (!g_envRead) {
            g_envRead = true;
            const char* env = std::getenv("TONVELA_LOG");
            if (env && *env && !g_logPathSet) {
                g_logPath = env;
                g_logPathSet = true;
            }
        }
    }
    ~LogLock() { up_os_log_unlock(); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

void AppendToLog(const char* text, bool lineFeed) {
    if (!g_logPathSet) return;
    std::string line(text);
    if (lineFeed) line.push_back('\n');
    up_os_log_append(g_logPath.c_str(), line.data(), line.size(), kMaxLogSize);
}

const char* LastComponent(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p;
    }
    // A path that ends in a separator comes back whole: "a/b.cpp" gives "b.cpp", but "a/b/" stays
    // "a/b/".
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
    // The widths pad on the left and never cut, so a longer name shifts the columns. No line feed
    // is added, so the next up_log_warning continues on the same line.
    snprintf(g_logBuffer, sizeof g_logBuffer, "[%15s#%4d][%18s]",
             LastComponent(sourcePath ? sourcePath : ""), line, function ? function : "");
    AppendToLog(g_logBuffer, false);
}

void up_log_warning(const char* format, ...) {
    LogLock hold;
    if (!format) {
        snprintf(g_logBuffer, sizeof g_logBuffer, "%s", "(up_log_warning) the text is NULL");
    } else if (std::strlen(format) < kBufferSize) {
        va_list args;
        va_start(args, format);
        // The length check above covers the format alone; the expanded text can be longer and is
        // cut here to kBufferSize - 1 characters.
        vsnprintf(g_logBuffer, sizeof g_logBuffer, format, args);
        va_end(args);
    } else {
        snprintf(g_logBuffer, sizeof g_logBuffer, "%s",
                 "warning!!! print buffer size is only 8 KB");
    }
    AppendToLog(g_logBuffer, true);
    std::memset(g_logBuffer, 0, sizeof g_logBuffer);
}
