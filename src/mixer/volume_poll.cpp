#include "core/guard.h"
#include "core/module.h"
#include "mixer/volume.h"
#include "port/window.h"

namespace {

void Post(TvWindow window, unsigned int message, uintptr_t wParam, intptr_t lParam) {
    if (window && up_window_exists(window)) up_window_post(window, message, wParam, lParam);
}

void Poll(ModuleContext& ctx) {
    if (ModuleAcquire().get() != &ctx) return;
    MixerPtr mixer = g_probeMixer.load()(up_device_look::so_far);
    if (!MixerValid(mixer.get())) return;
    Mixer& m = *mixer;
    // A mode change waits for this poll to end; once one is asked for, nothing more is reported.
    auto idle = [&ctx] { return ctx.mode == ModeIdle; };

    if (!idle()) return;
    if (m.ops.GetPlaybackMute(m)) Post(ctx.window, MsgMuted, 0, 0);

    if (!idle()) return;
    if (ctx.lastPlaybackVolume < 0.0f) ctx.lastPlaybackVolume = m.ops.GetPlaybackVolume(m);
    if (!idle()) return;
    if (ctx.lastSessionVolume < 0.0f) ctx.lastSessionVolume = m.ops.GetSessionVolume(m);

    float playback = m.ops.GetPlaybackVolume(m);
    float session = m.ops.GetSessionVolume(m);
    if ((playback >= 0.0f && playback != ctx.lastPlaybackVolume) ||
        (session >= 0.0f && session != ctx.lastSessionVolume)) {
        Post(ctx.window, MsgVolumeChanged, static_cast<uintptr_t>(PollLevelToVolume(playback)),
             PollLevelToVolume(session));
        ctx.lastPlaybackVolume = playback;
        ctx.lastSessionVolume = session;
    }
}

}  // namespace

// The idle volume and mute poll: reports mute and volume changes made outside the module.
void VolumeMutePoll(ModuleContext& ctx) {
    GuardedCall([&ctx] { Poll(ctx); });
}
