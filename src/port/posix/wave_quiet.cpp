// ALSA and JACK complain on standard error while PortAudio probes them; an idle module
// re-initialises PortAudio every second, so both are silenced once.
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

#include "port/wave.h"

namespace {
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}
std::once_flag g_quietOnce;
}  // namespace

void up_wave_quiet_once() {
    std::call_once(g_quietOnce, [] {
        snd_lib_error_set_handler(QuietAlsa);
        jack_set_error_function(QuietJack);
        jack_set_info_function(QuietJack);
    });
}
