// The frame shared by the volume and mute exports and the idle poll: the conversions between the
// exports' 0..65535 volumes and the mixer's levels, getting a Mixer for the moment (the active
// stream's, or a probe's) and giving it back.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/module.h"
#include "mixer/mixer.h"
#include "port/device_set.h"

// A set export's argument as a level: taken as unsigned, 65535 and above (negative values
// included) become 65535.
float VolumeToLevel(uint32_t volume);
// A level as a get export reports it: the added 0.000005 makes every volume that was set read
// back unchanged.
int LevelToVolume(float level);
// A level as the idle poll reports it: truncated without the addition.
int PollLevelToVolume(float level);

// How long an export waits for a starting playback's or recording's stream.
constexpr int kStreamWaitMs = 2000;

// A Mixer held by one export between AcquireMixer and ReleaseMixer.
struct MixerAccess {
    MixerPtr mixer;       // null: no mixer could be had
    bool probed = false;  // this access moved the module to ModeMixerAccess
};

// The active stream's mixer when a playback or recording runs (waiting up to kStreamWaitMs for a
// starting one to publish its stream; without a stream by then, no mixer). Otherwise the module
// goes to ModeMixerAccess, which parks the monitor thread, and a probe gives the mixer. Never
// re-initialises the audio library while a playback or recording exists.
MixerAccess AcquireMixer(ModuleContext& ctx);
// Destroys the mixer and returns the module to ModeIdle when this access left it in
// ModeMixerAccess.
void ReleaseMixer(ModuleContext& ctx, MixerAccess& access);

// Initialises the audio library afresh, opens a short full-duplex stream on the module's default
// devices and returns that stream's Mixer; the stream is closed and the library terminated
// again before it returns. Null on any failure. The idle poll looks at the device set with
// up_device_look::so_far (see AudioLibraryFreshStart).
MixerPtr OpenProbeMixer(up_device_look look);

// The module's idle poll (a hook of the core): reports mute and volume changes made outside the
// module.
void VolumeMutePoll(ModuleContext& ctx);

// Test seam: what AcquireMixer and the idle poll call instead of OpenProbeMixer.
using ProbeMixerFn = MixerPtr (*)(up_device_look);
extern std::atomic<ProbeMixerFn> g_probeMixer;

// AcquireMixer for the life of the scope; ReleaseMixer however the scope ends.
class ScopedMixer {
  public:
    explicit ScopedMixer(ModuleContext& ctx) : ctx_(ctx), access_(AcquireMixer(ctx)) {}
    ~ScopedMixer() { ReleaseMixer(ctx_, access_); }
    ScopedMixer(const ScopedMixer&) = delete;
    ScopedMixer& operator=(const ScopedMixer&) = delete;

    // The mixer when it may be used, else null.
    Mixer* get() const { return MixerValid(access_.mixer.get()) ? access_.mixer.get() : nullptr; }

  private:
    ModuleContext& ctx_;
    MixerAccess access_;
};
