// What the process holds: heap in use, open descriptors, threads.
#pragma once

#include <cstddef>
#include <string>

namespace tvstress {

// Bytes of heap in use (the sanitizer's allocator count under ASan and TSan, whose quarantine
// would make the resident size meaningless).
size_t HeapBytes();
// The process's own resident memory: anonymous and shared, not the pages of its libraries, which
// grow as more of their code runs. Under a sanitizer its shadow and quarantine dominate it.
size_t ResidentBytes();
// One field of the process's status in bytes ("RssAnon:", "RssShmem:").
size_t ResidentBytesOf(const char* field);
int OpenFds();
int ThreadCount();
// "tid name, tid name" of every thread of the process.
std::string ThreadNames();

}  // namespace tvstress
