// What the process holds: heap in use, open descriptors, threads.
#pragma once

#include <cstddef>
#include <string>

namespace tvstress {

// Bytes of heap in use (the sanitizer's allocator count under ASan and TSan, whose quarantine
// would make the resident size meaningless).
size_t HeapBytes();
int OpenFds();
int ThreadCount();
// "tid name, tid name" of every thread of the process.
std::string ThreadNames();

}  // namespace tvstress
