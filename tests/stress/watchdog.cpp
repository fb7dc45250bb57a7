/*
 * Catches calls that hang, by polling per-thread call slots from a background thread. A thread
 * takes a slot from WatchdogSlot, and CallScope stamps the slot's start time on entry and clears
 * it on exit. Watch compares each stamp with the steady clock; on an overrun it has the stacks
 * printed and aborts the process. Slot timing fields are atomics, so CallScope takes no lock,
 * while g_slotsMutex guards the list itself.
 */
#include "stress/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace tvstress {
namespace {
constexpr int kStackSignal = SIGUSR2;
constexpr int kPollMs = 100;

std::mutex g_slotsMutex;
std::deque<CallSlot> g_slots;  // a deque keeps addresses stable
std::atomic<bool> g_stop{false};
std::thread g_thread;
// Raised by StackHandler after it has written its trace, which tells PrintAllStacks that the
// signalled thread is done.
std::atomic<int> g_stacksPrinted{0};

void WriteAll(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void StackHandler(int) {
    char head[64];
    std::snprintf(head, sizeof head, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
    WriteAll(head);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    g_stacksPrinted.fetch_add(1);
}

void Watch(int limitMs) {
    const int64_t limitNs = static_cast<int64_t>(limitMs) * 1000000;
    while (!g_stop) {
        // Polling makes detection late by up to about one interval: a 2000 ms limit trips at
        // roughly 2000 to 2100 ms. WatchdogStop can wait as long for the join.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        std::lock_guard<std::mutex> hold(g_slotsMutex);
        for (CallSlot& s : g_slots) {
            // Read once, because the call may end and zero the field between the test and the
            // subtraction.
            int64_t start = s.startNs.load();
            if (start == 0 || NowNs() - start < limitNs) continue;
            std::fprintf(stderr, "stress: %s has not returned from %s within %d ms\n", s.thread,
                         s.call.load(), limitMs);
            PrintAllStacks();
            std::abort();
        }
    }
}
}  // namespace

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintAllStacks() {
    struct sigaction action {};
    action.sa_handler = StackHandler;
    sigemptyset(&action.sa_mask);
    sigaction(kStackSignal, &action, nullptr);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    const pid_t pid = getpid();
    while (dirent* e = readdir(tasks)) {
        long tid = std::strtol(e->d_name, nullptr, 10);
        if (tid <= 0) continue;
        int before = g_stacksPrinted.load();
        // tgkill signals one chosen thread, so backtrace runs on that thread's own stack. A thread
        // that has exited since readdir is skipped, and the wait below gives up after about 500
        // ms.
        if (syscall(SYS_tgkill, pid, tid, kStackSignal) != 0) continue;
        // One thread at a time, so the stacks do not interleave.
        for (int i = 0; i < 50 && g_stacksPrinted.load() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    closedir(tasks);
}

void WatchdogStart(int limitMs) {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
    // Cleared before the thread starts, so a start after a stop works. Two starts need a
    // WatchdogStop between them: assigning over a joinable std::thread terminates the process.
    g_stop = false;
    g_thread = std::thread(Watch, limitMs);
}

void WatchdogStop() {
    g_stop = true;
    if (g_thread.joinable()) g_thread.join();
}

CallSlot& WatchdogSlot(const char* threadName) {
    std::lock_guard<std::mutex> hold(g_slotsMutex);
    g_slots.emplace_back();
    g_slots.back().thread = threadName;
    return g_slots.back();
}

CallScope::CallScope(CallSlot& slot, const char* call) : slot_(slot), start_(NowNs()) {
    // The name is stored before the start time, so a watchdog that sees a nonzero start also finds
    // a call name. Scopes on one slot must not nest, since the inner exit zeroes startNs and ends
    // the watch on the outer call.
    slot_.call = call;
    slot_.startNs = start_;
}

CallScope::~CallScope() {
    int64_t took = NowNs() - start_;
    slot_.startNs = 0;
    slot_.calls.fetch_add(1);
    if (took > slot_.longestNs) {
        slot_.longestNs = took;
        slot_.longestCall = slot_.call.load();
    }
}

CallTotals WatchdogTotals() {
    CallTotals t;
    std::lock_guard<std::mutex> hold(g_slotsMutex);
    for (CallSlot& s : g_slots) {
        t.calls += s.calls;
        if (s.longestNs > t.longestNs) {
            t.longestNs = s.longestNs;
            // The time is stored before the name, so a reader can meet a first time whose name is
            // still null, and a std::string cannot be built from null.
            t.longestCall = s.longestCall.load() ? s.longestCall.load() : "";
            t.longestThread = s.thread;
        }
    }
    return t;
}

}  // namespace tvstress
