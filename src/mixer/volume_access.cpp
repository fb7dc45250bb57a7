#include <portaudio.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "devices/audio_job.h"
#include "devices/audio_library.h"
#include "mixer/volume.h"
#include "port/endpoints.h"
#include "port/sys.h"
#include "port/wave.h"

std::atomic<ProbeMixerFn> g_probeMixer{&OpenProbeMixer};

float VolumeToLevel(uint32_t volume) {
    if (volume > TV_VOLUME_MAX) volume = TV_VOLUME_MAX;
    return static_cast<float>(volume / static_cast<double>(TV_VOLUME_MAX));
}

int LevelToVolume(float level) {
    if (std::isnan(level)) return 0;
    return static_cast<int>(std::trunc((static_cast<double>(level) + 0.000005) * TV_VOLUME_MAX));
}

int PollLevelToVolume(float level) {
    if (std::isnan(level)) return 0;
    return static_cast<int>(std::trunc(static_cast<double>(level) * TV_VOLUME_MAX));
}

namespace {

// A playback or recording exists but may not have published its stream yet.
bool StreamUser(int32_t mode) {
    return mode == ModePlaying || mode == ModeRecording;
}

// The probe's stream: forgotten by the device list and closed when it goes.
class ProbeStream {
  public:
    ProbeStream() = default;
    ~ProbeStream() {
        if (!stream_) return;
        up_wave_forget_stream(stream_);
        Pa_CloseStream(stream_);
    }
    ProbeStream(const ProbeStream&) = delete;
    ProbeStream& operator=(const ProbeStream&) = delete;

    PaStream* get() const { return stream_; }
    bool Open(PaDeviceIndex input, PaDeviceIndex output) {
        up_wave_stream_side in, out;
        if (!up_wave_stream_side_of(input, up_direction::input, 1, paInt16, &in) ||
            !up_wave_stream_side_of(output, up_direction::output, 1, paInt16, &out)) {
            return false;
        }
        if (Pa_OpenStream(&stream_, &in.parameters, &out.parameters, 8000, 1024, paClipOff, nullptr,
                          nullptr) != paNoError) {
            stream_ = nullptr;
            AudioLibraryStreamFailed();
            return false;
        }
        up_wave_note_stream(stream_, input, output);
        return true;
    }

  private:
    PaStream* stream_ = nullptr;
};

// Terminates the audio library when the probe ends, however it ends.
class LibrarySession {
  public:
    LibrarySession() = default;
    ~LibrarySession() { AudioLibraryTerminate(); }
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
};

// The active stream's mixer. A stream its opener did not note with the device list is noted
// for the moment by the device it was opened on: the module's default output for a playback,
// its default input for a recording (both as chosen by the opener's own fresh start).
MixerPtr OpenActiveMixer(void* stream, int32_t mode) {
    bool noted = false;
    if (up_wave_stream_kind(stream) == UP_WAVE_STREAM_UNKNOWN) {
        int32_t input = mode == ModeRecording ? AudioLibraryDefaultInputDevice() : paNoDevice;
        int32_t output = mode == ModePlaying ? AudioLibraryDefaultOutputDevice() : paNoDevice;
        if (input != paNoDevice || output != paNoDevice) {
            up_wave_note_stream(stream, input, output);
            noted = true;
        }
    }
    MixerPtr mixer = OpenMixer(stream);
    if (noted) up_wave_forget_stream(stream);
    return mixer;
}

// Runs holding the library's lock throughout: two probes (or a probe and a starting playback)
// must not initialise and terminate the library under each other.
MixerPtr OpenProbeMixerHeld(up_device_look look) {
    LibrarySession library;
    if (AudioLibraryFreshStart(look) != paNoError) return nullptr;
    PaDeviceIndex input = AudioLibraryDefaultInputDevice();
    PaDeviceIndex output = AudioLibraryDefaultOutputDevice();
    if (input == paNoDevice || output == paNoDevice) return nullptr;
    // The stream only proves that the devices can be opened: while the device list and the
    // choice are those of a stream that opened on them, they still can.
    if (AudioLibraryDevicesOpenable(input, output)) {
        TvChar16 captureId[kEndpointIdCapacity] = {};
        TvChar16 renderId[kEndpointIdCapacity] = {};
        if (DeviceEndpointIds(input, output, captureId, renderId)) {
            MixerPtr m(new (std::nothrow) Mixer);
            if (!m) return nullptr;
            m->ops = MixerDefaultOps();
            if (OpenEndpointControls(*m, captureId[0] ? captureId : nullptr,
                                     renderId[0] ? renderId : nullptr) != 0) {
                return m;
            }
        }
    }
    // The open waits on the server without a limit: not while it hangs (a settled start has
    // asked already).
    if (look == up_device_look::so_far && up_endpoints().hangs()) return nullptr;
    ProbeStream stream;
    if (!stream.Open(input, output)) return nullptr;
    Pa_StartStream(stream.get());
    MixerPtr m = OpenMixer(stream.get());
    if (m && m->controls) AudioLibraryDevicesOpened(input, output);
    return m;
}

class ProbeJob : public AudioLibraryJob {
  public:
    explicit ProbeJob(up_device_look look) : look_(look) {}
    void Run() override { mixer = OpenProbeMixerHeld(look_); }
    void Discard() override { mixer.reset(); }
    MixerPtr mixer;

  private:
    up_device_look look_;
};

}  // namespace

MixerPtr OpenProbeMixer(up_device_look look) {
    // The probe initialises PortAudio and opens the devices, which a server that stops meanwhile
    // holds for ever: the caller, a host thread or the monitor, still returns.
    try {
        auto job = std::make_shared<ProbeJob>(look);
        if (!RunAudioLibraryJob(job)) return nullptr;
        return std::move(job->mixer);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MixerAccess AcquireMixer(ModuleContext& ctx) {
    using Clock = std::chrono::steady_clock;
    MixerAccess access;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStreamWaitMs);
    for (;;) {
        if (ctx.activeStream) {
            // The player and the recorder forget their stream under this mutex before closing
            // it: a stream still set here stays open until the mixer is made.
            // Bounded: a device open held by a hung server keeps the lock.
            AudioLibraryHold hold;
            if (!hold.held()) return access;
            if (void* stream = ctx.activeStream) {
                access.mixer = OpenActiveMixer(stream, ctx.mode);
                return access;
            }
            continue;
        }
        int32_t mode = ctx.mode;
        // Shutting down: the monitor thread must see ModeShutdown, not a mode of ours.
        if (mode == ModeShutdown) return access;
        if (!StreamUser(mode)) break;
        // A starting (or ending) playback or recording owns the audio library: never probe.
        if (Clock::now() >= deadline) return access;
        up_sleep_ms(5);
    }
    // A playback or recording that started since the look at the mode keeps the library.
    if (!ModuleClaimMode(ctx, ModeMixerAccess)) return AcquireMixer(ctx);
    access.probed = true;
    access.mixer = g_probeMixer.load()(up_device_look::settled);
    return access;
}

void ReleaseMixer(ModuleContext& ctx, MixerAccess& access) {
    access.mixer.reset();
    // A playback or recording opened meanwhile has set its own mode, which stays.
    if (access.probed) ModuleChangeModeFrom(ctx, ModeMixerAccess, ModeIdle);
    access.probed = false;
}
