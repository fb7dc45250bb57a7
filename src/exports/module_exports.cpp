// The module's exports. They sit above every other layer, so that the core learns what the layers
// above it do for it from here (ModuleHooks) instead of calling up into them.
#include "core/guard.h"
#include "core/module.h"
#include "devices/audio_library.h"
#include "mixer/volume.h"
#include "playback/sound_player.h"
#include "record/sound_recorder.h"
#include "tonvela.h"

namespace {
ModuleHooks Hooks() {
    ModuleHooks hooks;
    hooks.idlePoll = &VolumeMutePoll;
    hooks.playbackSupervise = &PlaybackSupervise;
    hooks.recordingSupervise = &RecordingSupervise;
    hooks.playbackEndOnUninit = &PlaybackEndOnUninit;
    hooks.recordingEndOnUninit = &RecordingEndOnUninit;
    hooks.audioLibraryEndOnUninit = &AudioLibraryEndOnUninit;
    return hooks;
}
}  // namespace

extern "C" {

TONVELA_API int InitPhoneAudModule(TvWindow window) {
    return GuardedCall(0, [&] { return ModuleInit(window, Hooks()); });
}

TONVELA_API TvWindow SetAudMessageHandle(TvWindow window) {
    GuardedCall([&] { ModuleSetWindow(window); });
    return window;
}

TONVELA_API int PhoneSetDeviceProp(const TvChar16* name) {
    return GuardedCall(TV_ERR_FAILED, [&] { return ModuleSetDeviceProp(name); });
}

TONVELA_API void UninitPhoneAudModule(void) {
    GuardedCall([] { ModuleUninit(); });
}

}  // extern "C"

CTonvela::CTonvela() {}
CTonvela& CTonvela::operator=(const CTonvela&) {
    return *this;
}
int fnTonvela(void) {
    return 42;
}
int nTonvela = 0;
