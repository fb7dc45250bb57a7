// What each platform provides under the threads and events of port/sys.h; the shared half
// (argument checks, injected failures, the log line of a failed event) is in port/common.
#pragma once

#include <cstdint>

#include "port/sys.h"

// Starts a detached thread with a 1 MiB stack and raised priority where the system allows it;
// the thread's first call is up_thread_enter(start). Returns a non-zero thread identifier, or 0
// when no thread could be made (start is then left to the caller). Never throws.
uint32_t up_os_thread_spawn(void* start);

// The start record of a joinable thread, the injected failures taken; null when refused. The
// platform hands it to its own thread's first call, up_thread_enter, or frees it with
// up_thread_start_free when no thread could be made.
void* up_thread_start_record(up_thread_fn fn, void* arg);
void up_thread_start_free(void* start);

// Runs and frees a start handed to up_os_thread_spawn; called once on the new thread.
void up_thread_enter(void* start);

// An auto-reset event, not signalled; null when the system refuses one. Logs nothing.
up_event* up_os_event_create();
