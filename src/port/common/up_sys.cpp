// Thread start and its injected failures, over the platform's spawn.
#include <atomic>
#include <new>

#include "port/common/os_sys.h"

namespace {
std::atomic<int> g_failThreadCreates{0};

struct ThreadStart {
    up_thread_fn fn;
    void* arg;
};

// A failed exchange reloads n, so the loop tests the fresh count: with 2 left and three threads
// asking, two get true and the counter rests at 0, not below.
bool TakeInjectedFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
}  // namespace

void up_thread_enter(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    // Freed before fn runs, so a thread function that never returns holds no record.
    delete static_cast<ThreadStart*>(raw);
    start.fn(start.arg);
}

uint32_t up_thread_create(up_thread_fn fn, void* arg) {
    if (!fn) return 0;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!start) return 0;
    if (TakeInjectedFailure(g_failThreadCreates)) {
        delete start;
        return 0;
    }
    uint32_t id = up_os_thread_spawn(start);
    // With a non-zero id the new thread owns the record and may already have freed it, so it is
    // touched only on 0.
    if (id == 0) delete start;
    return id;
}

void* up_thread_start_record(up_thread_fn fn, void* arg) {
    if (!fn) return nullptr;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    // A failed allocation uses up none of the injected failures.
    if (start && TakeInjectedFailure(g_failThreadCreates)) {
        delete start;
        return nullptr;
    }
    return start;
}

void up_thread_start_free(void* start) {
    delete static_cast<ThreadStart*>(start);
}

void up_test_fail_thread_creates(int count) {
    g_failThreadCreates.store(count);
}
