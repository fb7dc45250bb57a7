/*
 * Carries out the exported volume and mute calls. Apart from the query for the maximum, each call
 * takes a module reference, holds a Mixer for its own duration and goes through the Mixer's table.
 * The reference is declared before the ScopedMixer, so the mixer is given back while the module is
 * still held. A call can block while a starting playback or recording publishes its stream.
 */
#include "core/guard.h"
#include "core/module.h"
#include "mixer/volume.h"
#include "tonvela.h"

namespace {

int GetPlayback(int* playbackVolume, int* sessionVolume) {
    if (!playbackVolume) return TV_ERR_FAILED;
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return TV_ERR_STATE;
    ScopedMixer mixer(*ctx);
    Mixer* m = mixer.get();
    // Without a mixer nothing was read: a failure, and no made-up volume.
    int playback = m ? LevelToVolume(m->ops.GetPlaybackVolume(*m)) : 0;
    // Read even when the caller passed no pointer for it; only the store below is optional.
    int session = m ? LevelToVolume(m->ops.GetSessionVolume(*m)) : 0;
    *playbackVolume = playback;
    if (sessionVolume) *sessionVolume = session;
    return m ? TV_OK : TV_ERR_FAILED;
}

int SetPlayback(unsigned int playbackVolume, unsigned int sessionVolume) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return TV_ERR_STATE;
    ScopedMixer mixer(*ctx);
    if (Mixer* m = mixer.get()) {
        // For example, 70000 is cut to 65535 and gives 1.0, while 32768 gives about 0.5.
        m->ops.SetPlaybackVolume(*m, VolumeToLevel(playbackVolume));
        m->ops.SetSessionVolume(*m, VolumeToLevel(sessionVolume));
    }
    return TV_OK;
}

int GetMic(int* micVolume) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return TV_ERR_STATE;
    // Tested after the module, so a null pointer with no module gives TV_ERR_STATE here, where
    // GetPlayback gives TV_ERR_FAILED.
    if (!micVolume) return TV_ERR_FAILED;
    ScopedMixer mixer(*ctx);
    Mixer* m = mixer.get();
    *micVolume = m ? LevelToVolume(m->ops.GetCaptureVolume(*m)) : 0;
    return m ? TV_OK : TV_ERR_FAILED;
}

int SetMic(unsigned int micVolume) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return TV_ERR_STATE;
    ScopedMixer mixer(*ctx);
    if (Mixer* m = mixer.get()) m->ops.SetCaptureVolume(*m, VolumeToLevel(micVolume));
    return TV_OK;
}

int GetMute() {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return 0;
    ScopedMixer mixer(*ctx);
    Mixer* m = mixer.get();
    // The result shares one int between the mute state, 0 or 1, and TV_ERR_FAILED for no mixer; a
    // missing module has already returned 0.
    return m ? m->ops.GetPlaybackMute(*m) : TV_ERR_FAILED;
}

void SetMute(int mute) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return;
    ScopedMixer mixer(*ctx);
    // Any nonzero argument, such as 2 or -1, reaches the slot as 1.
    if (Mixer* m = mixer.get()) m->ops.SetPlaybackMute(*m, mute != 0);
}

}  // namespace

extern "C" {

TONVELA_API int GetPhoneVolume(int* playbackVolume, int* sessionVolume) {
    return GuardedCall(TV_ERR_FAILED, [&] { return GetPlayback(playbackVolume, sessionVolume); });
}

TONVELA_API int SetPhoneVolume(unsigned int playbackVolume, unsigned int sessionVolume) {
    return GuardedCall(TV_ERR_FAILED, [&] { return SetPlayback(playbackVolume, sessionVolume); });
}

// Shares SetPlayback with SetPhoneVolume, so a change there alters both exports.
TONVELA_API int SetDefaultAudioVolum(unsigned int playbackVolume, unsigned int sessionVolume) {
    return GuardedCall(TV_ERR_FAILED, [&] { return SetPlayback(playbackVolume, sessionVolume); });
}

TONVELA_API int GetMicVolume(int* micVolume) {
    return GuardedCall(TV_ERR_FAILED, [&] { return GetMic(micVolume); });
}

TONVELA_API int SetMicVolume(unsigned int micVolume) {
    return GuardedCall(TV_ERR_FAILED, [&] { return SetMic(micVolume); });
}

TONVELA_API int GetPhoneMute(void) {
    return GuardedCall(TV_ERR_FAILED, [] { return GetMute(); });
}

TONVELA_API void MutePhone(int mute) {
    GuardedCall([&] { SetMute(mute); });
}

// Needs neither module nor mixer, so it answers in any state.
TONVELA_API int GetVolumeMax(void) {
    return TV_VOLUME_MAX;
}

}  // extern "C"
