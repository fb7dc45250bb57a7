// ALSA, JACK (which ALSA's jack PCM loads while PortAudio probes the devices) and PortAudio
// complain on standard error, PortAudio when the audio server dies under a stream; an idle
// module re-initialises PortAudio now and then, so all are silenced once, before the first
// initialisation. The system's shared PortAudio keeps its print hook to itself: only our own
// build can be silenced.
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

#include "port/wave.h"

#ifdef TONVELA_OWN_PORTAUDIO
extern "C" void PaUtil_SetDebugPrintFunction(void (*print)(const char* text));
#endif

namespace {
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietText(const char*) {}
std::once_flag g_quietOnce;
}  // namespace

void up_wave_quiet_once() {
    std::call_once(g_quietOnce, [] {
        snd_lib_error_set_handler(QuietAlsa);
        jack_set_error_function(QuietText);
        jack_set_info_function(QuietText);
#ifdef TONVELA_OWN_PORTAUDIO
        PaUtil_SetDebugPrintFunction(QuietText);
#endif
    });
}
