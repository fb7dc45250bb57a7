// The log's lock and file appends on POSIX.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "port/common/os_log.h"

namespace {
// Log text is appended to a file that is opened and closed on each call, while a separate
// recursive lock, ready without a setup call, lets a thread that holds it take it again.
pthread_mutex_t g_logLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

void up_os_log_lock() {
    pthread_mutex_lock(&g_logLock);
}

void up_os_log_unlock() {
    pthread_mutex_unlock(&g_logLock);
}

// The cap is tested once, before writing: with a cap of 1000, a file of 999 bytes still takes the
// whole text and one of 1000 takes none.
void up_os_log_append(const char* path, const char* text, size_t length, int64_t capBytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size >= 0 && size < capBytes) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = write(fd, text + done, length - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
}
