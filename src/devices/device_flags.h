// The four device-choice flags; read at every fresh start of the audio library.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_curInputFlag;       // > 0: the other device is the input
extern std::atomic<int32_t> g_curOutputFlag;      // > 0: the other device is the output
extern std::atomic<int32_t> g_defaultInputFlag;   // steers the system default render endpoint
extern std::atomic<int32_t> g_defaultOutputFlag;  // steers the system default capture endpoint
