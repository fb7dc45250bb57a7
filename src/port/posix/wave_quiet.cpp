// ALSA, JACK (which ALSA's jack PCM loads while PortAudio probes the devices) and PortAudio
// complain on standard error, PortAudio when the audio server dies under a stream; an idle
// module re-initialises PortAudio now and then, so all are silenced once, before the first
// initialisation. The system's shared PortAudio keeps its print hook to itself: only our own
// build can be silenced. JACK is reached at run time: the library needs it only where the
// system has it, and then the hooks must be in place before the probe loads it.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <mutex>

#include "port/wave.h"

#ifdef TONVELA_OWN_PORTAUDIO
extern "C" void PaUtil_SetDebugPrintFunction(void (*print)(const char* text));
#endif

namespace {
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietText(const char*) {}
std::once_flag g_quietOnce;

// Loaded for good: ALSA's jack PCM loads the same instance, which then keeps the hooks.
void QuietJack() {
    void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!jack) return;
    using SetPrint = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetPrint>(dlsym(jack, name))) set(QuietText);
    }
}
}  // namespace

void up_wave_quiet_once() {
    std::call_once(g_quietOnce, [] {
        snd_lib_error_set_handler(QuietAlsa);
        QuietJack();
#ifdef TONVELA_OWN_PORTAUDIO
        PaUtil_SetDebugPrintFunction(QuietText);
#endif
    });
}
