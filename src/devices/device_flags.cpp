/*
 * Holds the device-choice flags as process-wide atomics, so one thread can set a flag while
 * another applies the handset rule; each setter stores any value unchecked and returns it.
 */
#include "devices/device_flags.h"

#include "tonvela.h"

std::atomic<int32_t> g_curInputFlag{0};
std::atomic<int32_t> g_curOutputFlag{0};
std::atomic<int32_t> g_defaultInputFlag{1};
std::atomic<int32_t> g_defaultOutputFlag{1};

extern "C" {

TONVELA_API int PhoneSetCurInputDevice(int flag) {
    return g_curInputFlag = flag;
}
TONVELA_API int PhoneSetCurOutputDevice(int flag) {
    return g_curOutputFlag = flag;
}
TONVELA_API int PhoneSetDefaultInputDevice(int flag) {
    return g_defaultInputFlag = flag;
}
TONVELA_API int PhoneSetDefaultOutputDevice(int flag) {
    return g_defaultOutputFlag = flag;
}

}  // extern "C"
