// Support layer: locks, events, threads, sleep and the diagnostics log.
//
// Every operation accepts a null handle and then does nothing (lock operations report -1), so an
// owner whose lock or event could not be made simply keeps null.
#pragma once

#include <cstdint>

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

// Starts fn(arg) on a detached thread with a 1 MiB stack and raised priority where the system
// allows it. Returns a non-zero thread identifier, or 0 when no thread could be made (fn is then
// never called).
using up_thread_fn = void (*)(void* arg);
uint32_t up_thread_create(up_thread_fn fn, void* arg);
// The same, but the thread can be waited for. Null when no thread could be made. `id` (may be
// null) receives the identifier.
struct up_thread;
up_thread* up_thread_start(up_thread_fn fn, void* arg, uint32_t* id);
// Waits at most timeoutMs for the thread to have ended: 0, and the handle is gone; -2 timed out,
// and the handle stays for another join or up_thread_detach.
int up_thread_join(up_thread* thread, int timeoutMs);
// Lets a thread end on its own; the handle is gone.
void up_thread_detach(up_thread* thread);

void up_sleep_ms(int ms);

// The log writes only while a log path is set (TONVELA_LOG in the environment, read once, or
// up_log_set_path). One line is up_log_header followed by up_log_warning.
void up_log_header(const char* sourcePath, int line, const char* function);
void up_log_warning(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void up_log_set_path(const char* path);  // null turns the log off

// Test seams: make the next `count` thread or event creations fail.
void up_test_fail_thread_creates(int count);
void up_test_fail_event_creates(int count);
