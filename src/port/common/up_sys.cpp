// Thread start, the handles and the injected failures, over the platform's spawn and join.
#include <atomic>
#include <memory>
#include <new>

#include "port/common/os_sys.h"

struct up_thread {
    up_os_thread os;
};

namespace {
std::atomic<int> g_failThreadCreates{0};
std::atomic<int> g_threadHandles{0};

bool TakeInjectedFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

void Release(up_thread* thread) {
    delete thread;
    g_threadHandles.fetch_sub(1);
}
}  // namespace

void up_thread_enter(up_thread_body* body) {
    try {
        body->run();
    } catch (...) {
    }
    delete body;
}

up_thread* up_thread_start_body(std::unique_ptr<up_thread_body> body, uint32_t* id) {
    if (!body || TakeInjectedFailure(g_failThreadCreates)) return nullptr;
    auto* thread = new (std::nothrow) up_thread{};
    if (!thread) return nullptr;
    uint32_t started = up_os_thread_spawn(body.get(), &thread->os);
    if (started == 0) {
        delete thread;
        return nullptr;
    }
    body.release();  // the thread's now
    g_threadHandles.fetch_add(1);
    if (id) *id = started;
    return thread;
}

int up_thread_join(up_thread* thread, int timeoutMs) {
    if (!thread) return 0;
    if (!up_os_thread_join(thread->os, timeoutMs)) return UP_WAIT_TIMEOUT;
    Release(thread);
    return 0;
}

void up_thread_detach(up_thread* thread) {
    if (!thread) return;
    up_os_thread_detach(thread->os);
    Release(thread);
}

uint32_t up_thread_create(up_thread_fn fn, void* arg) {
    uint32_t id = 0;
    up_thread_detach(up_thread_start(fn, arg, &id));
    return id;
}

void up_test_fail_thread_creates(int count) {
    g_failThreadCreates.store(count);
}

int up_test_thread_handles() {
    return g_threadHandles.load();
}
