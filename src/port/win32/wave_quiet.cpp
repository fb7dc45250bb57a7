// PortAudio prints its diagnostics on standard error. Its print hook is looked up, not imported:
// PortAudio's CMake build exports it, other builds may not (and then stay as loud as they are).
#include <windows.h>

#include <mutex>

#include "port/wave.h"

namespace {
using PrintHook = void (*)(const char*);
using SetPrintHook = void (*)(PrintHook);
void QuietText(const char*) {}
std::once_flag g_quietOnce;
}  // namespace

void up_wave_quiet_once() {
    std::call_once(g_quietOnce, [] {
        HMODULE module = GetModuleHandleA(TONVELA_PORTAUDIO_DLL);
        if (!module) return;
        FARPROC proc = GetProcAddress(module, "PaUtil_SetDebugPrintFunction");
        auto set = reinterpret_cast<SetPrintHook>(reinterpret_cast<void (*)()>(proc));
        if (set) set(QuietText);
    });
}
