// The diagnostics log: off unless a path is set; every call opens, appends and closes the file.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "port/sys.h"

namespace {
constexpr size_t kBufferSize = 102400;
constexpr off_t kMaxLogSize = 12204800;

pthread_mutex_t g_logLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
char g_logBuffer[kBufferSize];
std::string g_logPath;
bool g_logPathSet = false;
std::once_flag g_envOnce;

class LogLock {
  public:
    LogLock() {
        std::call_once(g_envOnce, [] {
            const char* env = std::getenv("TONVELA_LOG");
            if (env && *env && !g_logPathSet) {
                g_logPath = env;
                g_logPathSet = true;
            }
        });
        pthread_mutex_lock(&g_logLock);
    }
    ~LogLock() { pthread_mutex_unlock(&g_logLock); }
};

// Appends `text` (and a line feed) unless the file has reached its cap.
void AppendToLog(const char* text, bool lineFeed) {
    if (!g_logPathSet) return;
    int fd = open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size >= 0 && size < kMaxLogSize) {
        std::string line(text);
        if (lineFeed) line.push_back('\n');
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
}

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
    AppendToLog(g_logBuffer, false);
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
    AppendToLog(g_logBuffer, true);
    std::memset(g_logBuffer, 0, sizeof g_logBuffer);
}
