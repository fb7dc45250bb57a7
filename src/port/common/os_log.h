// What each platform provides under the diagnostics log of port/sys.h; the line format, the
// log path and TONVELA_LOG are the shared half in port/common.
#pragma once

#include <cstddef>
#include <cstdint>

// A recursive process-wide lock of the log, usable from static initialisation on and never
// destroyed before the last log call.
void up_os_log_lock();
void up_os_log_unlock();

// Opens `path` (creating it when missing), appends the `length` bytes of `text` unless the file
// already holds `capBytes` or more, and closes it again. Every failure is silent.
void up_os_log_append(const char* path, const char* text, size_t length, int64_t capBytes);
