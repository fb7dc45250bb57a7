// What each platform provides under the threads and events of port/sys.h; the shared half
// (argument checks, injected failures, the thread handles, the log line of a failed
// event) is in port/common.
#pragma once

#include <cstdint>

#include "port/sys.h"

// The platform's handle of a thread (a pthread_t, a HANDLE), kept by port/common.
using up_os_thread = uintptr_t;

// Starts a joinable thread with a 1 MiB stack and raised priority where the system allows it;
// the thread's first call is up_thread_enter(body). Returns a non-zero thread identifier and sets
// *thread, or 0 when no thread could be made (body is then left to the caller). Never throws.
uint32_t up_os_thread_spawn(up_thread_body* body, up_os_thread* thread);
// Waits at most timeoutMs (>= 0) for the thread to have ended: true, and the handle is released;
// false, and it stays.
bool up_os_thread_join(up_os_thread thread, int timeoutMs);
// Releases the handle of a thread that ends on its own.
void up_os_thread_detach(up_os_thread thread);

// Runs and destroys a body handed to up_os_thread_spawn; called once on the new thread.
void up_thread_enter(up_thread_body* body);

// An auto-reset event, not signalled; null when the system refuses one. Logs nothing.
up_event* up_os_event_create();
