// Support layer: locks, events, threads, sleep and the diagnostics log.
//
// Every operation accepts a null handle and then does nothing (lock operations report -1), so an
// owner whose lock or event could not be made simply keeps null.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

struct up_mutex;
struct up_event;

// A recursive lock; null when its memory cannot be had (nothing is logged).
up_mutex* up_mutex_create();
int up_mutex_lock(up_mutex* lock);    // 0, or -1 for null
int up_mutex_unlock(up_mutex* lock);  // 0, or -1 for null
void up_mutex_destroy(up_mutex* lock);

// RAII holder for an up_mutex that may be null.
class up_lock_guard {
  public:
    explicit up_lock_guard(up_mutex* lock) : lock_(lock) { up_mutex_lock(lock_); }
    ~up_lock_guard() { up_mutex_unlock(lock_); }
    up_lock_guard(const up_lock_guard&) = delete;
    up_lock_guard& operator=(const up_lock_guard&) = delete;

  private:
    up_mutex* lock_;
};

constexpr int UP_WAIT_FOREVER = -1;
constexpr int UP_WAIT_SIGNALLED = 0;
constexpr int UP_WAIT_TIMEOUT = -2;
constexpr int UP_WAIT_NO_EVENT = -3;

// An auto-reset event, not signalled. Failure is logged and gives null.
up_event* up_event_create();
// Releases exactly one wait, or stays set until the next wait consumes it.
void up_event_signal(up_event* event);
// Waits up to timeoutMs (UP_WAIT_FOREVER: no limit). A lock held by the caller is released for
// the wait and taken again before returning. 0 signalled, -2 timed out, -3 no event, any other
// value: the wait failed.
int up_event_wait(up_event* event, up_mutex* lock, int timeoutMs);
void up_event_destroy(up_event* event);

// Threads: a 1 MiB stack and raised priority where the system allows it. What a thread runs is
// a body, owned by its start: run once on the new thread and destroyed there before the thread
// ends (so a reference it holds is gone once a join returns), or destroyed at once, never run,
// when no thread could be made. An exception that leaves run() ends the body, not the process.
class up_thread_body {
  public:
    virtual ~up_thread_body() = default;
    virtual void run() = 0;
};

// A thread that can be waited for.
struct up_thread;

// Starts `body` (taken in every case; null gives null). Null when no thread could be made; `id`
// (may be null) receives a non-zero identifier otherwise.
up_thread* up_thread_start_body(std::unique_ptr<up_thread_body> body, uint32_t* id);

namespace up_detail {
template <typename F>
class callable_body final : public up_thread_body {
  public:
    template <typename G>
    explicit callable_body(G&& fn) : fn_(std::forward<G>(fn)) {}
    void run() override { fn_(); }

  private:
    F fn_;
};
}  // namespace up_detail

// A body that runs a copy of the callable `fn()`; null when its memory cannot be had. Throws
// only what copying fn throws.
template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
std::unique_ptr<up_thread_body> up_thread_body_of(F&& fn) {
    using Body = up_detail::callable_body<std::decay_t<F>>;
    return std::unique_ptr<up_thread_body>(new (std::nothrow) Body(std::forward<F>(fn)));
}

// Starts a copy of the callable `fn()`.
template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
up_thread* up_thread_start(F&& fn, uint32_t* id) {
    return up_thread_start_body(up_thread_body_of(std::forward<F>(fn)), id);
}

// Starts fn(arg); null for a null fn.
template <typename T>
up_thread* up_thread_start(void (*fn)(T*), T* arg, uint32_t* id) {
    if (!fn) return nullptr;
    return up_thread_start([fn, arg] { fn(arg); }, id);
}

// The same for a start that takes its argument untyped.
using up_thread_fn = void (*)(void* arg);
inline up_thread* up_thread_start(up_thread_fn fn, void* arg, uint32_t* id) {
    return up_thread_start<void>(fn, arg, id);
}

// Waits at most timeoutMs (UP_WAIT_FOREVER: no limit) for the thread to have ended: 0, and the
// handle is gone; -2 timed out, and the handle stays for another join or up_thread_detach.
int up_thread_join(up_thread* thread, int timeoutMs);
// Lets a thread end on its own; the handle is gone.
void up_thread_detach(up_thread* thread);

// Starts fn(arg) on a thread that nobody waits for. Returns a non-zero thread identifier, or 0
// when no thread could be made (fn is then never called).
uint32_t up_thread_create(up_thread_fn fn, void* arg);

void up_sleep_ms(int ms);

// Hands the free pages of the process's heap back to the system. The module's threads and the
// host's threads that called into it leave them in their own heaps, where they would stay.
void up_release_free_memory();

// What a path (UTF-8, as up_path_to_narrow gives it) names, without opening it (so a FIFO cannot
// block the caller). Links are followed.
constexpr int UP_FILE_NONE = 0;     // nothing: a file may be created there
constexpr int UP_FILE_REGULAR = 1;  // a regular file
constexpr int UP_FILE_OTHER = 2;    // a folder, device, FIFO, socket, or it cannot be told
int up_file_kind(const char* path);

// The log writes only while a log path is set (TONVELA_LOG in the environment, read once, or
// up_log_set_path). One line is up_log_header followed by up_log_warning.
void up_log_header(const char* sourcePath, int line, const char* function);
void up_log_warning(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void up_log_set_path(const char* path);  // null turns the log off

// Test seams: make the next `count` thread or event creations fail; the up_thread handles not
// joined or detached yet.
void up_test_fail_thread_creates(int count);
int up_test_thread_handles();
void up_test_fail_event_creates(int count);
