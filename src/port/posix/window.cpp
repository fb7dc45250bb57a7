// Host windows on Linux: message queues looked up by handle value in a registry, so a handle
// that was destroyed, or never made, is never dereferenced.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "port/window.h"
#include "tonvela.h"

namespace {
struct HostWindow {
    std::mutex mutex;
    std::condition_variable posted;  // a message queued, or the window destroyed
    std::deque<TvMessage> queue;
    int fd = -1;  // eventfd in semaphore mode: readable while the queue holds messages
    bool closed = false;
    ~HostWindow() {
        if (fd >= 0) close(fd);
    }
};

std::mutex g_registryMutex;
std::map<uintptr_t, std::shared_ptr<HostWindow>> g_windows;
uintptr_t g_nextHandle = 0x7A000010;  // handles are never reused

// The returned reference keeps the window and its fd alive after the registry's lock is released,
// but does not stop it from being closed; users of the queue must check `closed` under the
// window's mutex.
std::shared_ptr<HostWindow> Find(TvWindow window) {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(window));
    return it == g_windows.end() ? nullptr : it->second;
}

// Under w.mutex.
bool TakeMessageLocked(HostWindow& w, TvMessage* message) {
    if (w.closed || w.queue.empty()) return false;
    uint64_t one;
    if (read(w.fd, &one, sizeof one) != sizeof one) return false;
    TvMessage m = w.queue.front();
    w.queue.pop_front();
    if (message) *message = m;
    return true;
}
}  // namespace

bool up_window_exists(TvWindow window) {
    return window && Find(window) != nullptr;
}

bool up_window_post(TvWindow window, unsigned int message, uintptr_t wParam, intptr_t lParam) {
    if (!window) return false;
    auto w = Find(window);
    if (!w) return false;
    std::lock_guard<std::mutex> hold(w->mutex);
    if (w->closed) return false;
    w->queue.push_back(TvMessage{message, wParam, lParam});
    uint64_t one = 1;
    if (write(w->fd, &one, sizeof one) != sizeof one) {
        w->queue.pop_back();
        return false;
    }
    w->posted.notify_one();
    return true;
}

extern "C" {

TONVELA_API TvWindow TvWindowCreate(void) {
    try {
        auto w = std::make_shared<HostWindow>();
        // Semaphore mode makes each read take 1 instead of the whole count, and non-blocking mode
        // keeps TakeMessage from stalling while it holds the mutex.
        w->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        if (w->fd < 0) return nullptr;
        std::lock_guard<std::mutex> hold(g_registryMutex);
        uintptr_t handle = g_nextHandle;
        g_nextHandle += 16;
        g_windows.emplace(handle, std::move(w));
        return reinterpret_cast<TvWindow>(handle);
    } catch (...) {
        // No exception, such as one for memory, may cross the C interface; it becomes a null
        // handle.
        return nullptr;
    }
}

TONVELA_API void TvWindowDestroy(TvWindow window) {
    std::shared_ptr<HostWindow> w;
    {
        std::lock_guard<std::mutex> hold(g_registryMutex);
        auto it = g_windows.find(reinterpret_cast<uintptr_t>(window));
        if (it == g_windows.end()) return;
        w = std::move(it->second);
        g_windows.erase(it);
    }
    std::lock_guard<std::mutex> hold(w->mutex);
    w->closed = true;
    w->queue.clear();
    w->posted.notify_all();
}

TONVELA_API int TvWindowGetMessage(TvWindow window, int timeoutMs, TvMessage* message) {
    auto w = Find(window);
    if (!w) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(w->mutex);
    // Woken by a post or by the window's end, never on a timer of its own.
    for (;;) {
        if (w->closed) return -1;
        if (TakeMessageLocked(*w, message)) return 1;
        if (timeoutMs < 0) {
            w->posted.wait(hold);
        } else if (w->posted.wait_until(hold, deadline) == std::cv_status::timeout) {
            if (w->closed) return -1;
            return TakeMessageLocked(*w, message) ? 1 : 0;
        }
    }
}

// The window keeps ownership of the descriptor. Callers should poll it but neither read nor close
// it: a read would put the count out of step with the queue.
TONVELA_API int TvWindowEventFd(TvWindow window) {
    auto w = Find(window);
    return w ? w->fd : -1;
}

}  // extern "C"
