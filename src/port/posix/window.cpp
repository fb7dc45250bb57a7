// Host windows on Linux: message queues looked up by handle value in a registry, so a handle
// that was destroyed, or never made, is never dereferenced.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "port/window.h"
#include "tonvela.h"

namespace {
// Messages posted to a window go into its queue, and an eventfd counts them so that a reader can
// poll for them. Handles are plain numbers looked up in a registry, which shares ownership with
// calls in progress, so a window destroyed meanwhile stays in memory until they finish. The
// registry's mutex guards the map and the next handle; each window's own mutex guards its queue
// and closed flag. Posting and taking must change the queue and the eventfd's count together.
struct HostWindow {
    std::mutex mutex;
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

bool TakeMessage(HostWindow& w, TvMessage* message) {
    std::lock_guard<std::mutex> hold(w.mutex);
    if (w.closed || w.queue.empty()) return false;
    uint64_t one;
    // Takes one from the eventfd's count to match the one message removed below; if that fails,
    // the queue is left as it was.
    if (read(w.fd, &one, sizeof one) != sizeof one) return false;
    TvMessage m = w.queue.front();
    w.queue.pop_front();
    // With a null `message` the entry is still removed and its content dropped.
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
        // Without a count in the eventfd a poller would not learn of the message, so it is taken
        // back and the post fails.
        w->queue.pop_back();
        return false;
    }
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
    // The registry's lock is already released, so the two mutexes are not held together. Setting
    // `closed` turns away a post or take that found the window before it was erased.
    std::lock_guard<std::mutex> hold(w->mutex);
    w->closed = true;
    w->queue.clear();
}

// Returns 1 with a message, 0 on timeout, -1 for an unknown or destroyed window. A negative
// timeout waits without limit; 0 checks the queue once.
TONVELA_API int TvWindowGetMessage(TvWindow window, int timeoutMs, TvMessage* message) {
    auto w = Find(window);
    if (!w) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeMessage(*w, message)) return 1;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // `left` is cut to whole milliseconds, so less than 1 ms remaining already counts as
            // timed out.
            if (left.count() <= 0) return 0;
            wait = static_cast<int>(left.count());
        }
        // Bounded slices so a window destroyed meanwhile ends the wait.
        if (wait < 0 || wait > 100) wait = 100;
        pollfd p{w->fd, POLLIN, 0};
        poll(&p, 1, wait);
        if (!Find(window)) return -1;
    }
}

// The window keeps ownership of the descriptor. Callers should poll it but neither read nor close
// it: a read would put the count out of step with the queue.
TONVELA_API int TvWindowEventFd(TvWindow window) {
    auto w = Find(window);
    return w ? w->fd : -1;
}

}  // extern "C"
