// Helpers for tests on the audio rig (scripts/audio-rig): its server, what its speakers played,
// its microphones, volumes, mutes, defaults and streams. Every call talks to the rig's PulseAudio
// server through libpulse, is bounded in time, and throws std::runtime_error with the reason when
// it fails (gtest reports it as the test's failure).
//
// The rig's objects, named as udev detection names a USB handset and a built-in card:
//   sink   kHandsetSink    "QUIVEK USB PHONE Analog Stereo"   default sink at start
//   sink   kBuiltinSink    "Built-in Audio Analog Stereo"
//   source kHandsetSource  "QUIVEK USB PHONE Mono"            1000 Hz tone, default source
//   source kBuiltinSource  "Built-in Audio Microphone"         600 Hz tone
// and, listed after them, the decoy's sink and source: the ALSA pcm "QUIVEK USB PHONE raw"
// stands for the handset's raw hardware, which the server owns; the library must never take it.
// ResetRig fails when the decoy played (for a tenth of a second or more) since the last reset.
// Each monitor also has a reader of the rig's own (application "tonvela-rig", media name "rig
// keepalive"): it keeps the sinks prompt. A tone source posts its audio up to two seconds ahead,
// so reads from a microphone come in bursts: over a recording the rate is right, but a read's
// timing says little about the wall clock.
// Rig tests change server-wide state: they run one at a time and start from ResetRig().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/signal.h"

namespace tvtest {

inline constexpr const char* kHandsetSink =
    "alsa_output.usb-QUIVEK_QUIVEK_USB_PHONE-00.analog-stereo";
inline constexpr const char* kBuiltinSink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
inline constexpr const char* kHandsetSource =
    "alsa_input.usb-QUIVEK_QUIVEK_USB_PHONE-00.mono-fallback";
inline constexpr const char* kBuiltinSource = "alsa_input.pci-0000_00_1f.3.analog-stereo";
inline constexpr const char* kDecoySink = "rig_decoy";
inline constexpr const char* kDecoySource = "rig_decoy_mic";
inline constexpr const char* kDecoyPcm = "QUIVEK USB PHONE raw";
inline constexpr const char* kHandsetDevice = "QUIVEK USB PHONE";
inline constexpr const char16_t* kHandsetDevice16 = u"QUIVEK USB PHONE";  // PhoneSetDeviceProp's
inline constexpr const char* kBuiltinDevice = "Built-in Audio";
// The descriptions udev gives them, which the ALSA plugins show as device names.
inline constexpr const char* kHandsetSinkDescription = "QUIVEK USB PHONE Analog Stereo";
inline constexpr const char* kHandsetSourceDescription = "QUIVEK USB PHONE Mono";
inline constexpr const char* kBuiltinSinkDescription = "Built-in Audio Analog Stereo";
inline constexpr const char* kBuiltinSourceDescription = "Built-in Audio Microphone";
inline constexpr double kHandsetMicHz = 1000;
inline constexpr double kBuiltinMicHz = 600;
inline constexpr double kDecoyMicHz = 300;

// Points this process at the checkout's rig (the variables of `scripts/audio-rig env`) and starts
// the rig when it does not answer. Call it before anything in the process opens an audio device.
// Returns "" when the rig answers, else the reason. The rig is left running (scripts/test stops
// it; by hand: scripts/audio-rig stop).
std::string EnsureRig();

// The rig's server process, from the server.pid in the socket folder that PULSE_SERVER names; -1
// when there is none.
pid_t RigServerPid();
// One process of the PipeWire rig by name ("pipewire", "wireplumber", "pipewire-pulse"), from
// the pid file the rig keeps beside its runtime folder; -1 when there is none.
pid_t RigProcessPid(const std::string& name);
// Every process of the rig's sound server: PulseAudio, or PipeWire's three.
std::vector<pid_t> RigServerPids();
bool RigOnPipeWire();
// Kills the process as a crash would (no goodbye to its clients) and waits, at most 5 s, until it
// is gone or left a zombie (the rig's processes are orphans whose reaping may wait).
bool KillAndAwait(pid_t pid);

// Back to the state at start: the rig's sinks and sources present in their order (reloaded when
// gone or out of order) with their tones, volumes at 100 %, nothing muted, the handset the
// default sink and source. Fails when the decoy played since the last reset.
void ResetRig();

struct Device {
    uint32_t index = 0;
    std::string name;
    std::string description;
    double volume = 0;  // average over channels / PA_VOLUME_NORM
    bool mute = false;
    bool isMonitor = false;  // sources only
};

// What the decoy's monitor heard since the last reset: "" when silence or a blip, else a
// description.
std::string DecoyHeard();

std::vector<Device> Sinks();
std::vector<Device> Sources();  // monitors included
Device Sink(const std::string& name);
Device Source(const std::string& name);

void SetSinkVolume(const std::string& name, double volume);  // every channel
void SetSourceVolume(const std::string& name, double volume);
void SetSinkMute(const std::string& name, bool mute);
void SetSourceMute(const std::string& name, bool mute);
std::string DefaultSink();
std::string DefaultSource();
void SetDefaultSink(const std::string& name);
void SetDefaultSource(const std::string& name);

// Takes a sink or a source away as an unplugged device goes (its module unloaded); ResetRig
// brings it back.
void UnloadSink(const std::string& name);
void UnloadSource(const std::string& name);

// Reloads a rig microphone with a tone of hz (whole hertz), or with silence for 0 (the source is
// replaced: its streams end, its volume and mute are back to 100 % and unmuted, its default role is
// kept).
void SetSourceTone(const std::string& name, double hz);

// A sink-input or a source-output.
struct Stream {
    uint32_t index = 0;
    std::string device;  // the sink's or source's name
    double volume = 0;
    bool mute = false;
    int pid = -1;  // application.process.id, of the stream or else its client; -1 when unknown
    std::string application;
    std::string mediaName;
};
std::vector<Stream> SinkInputs();
std::vector<Stream> SourceOutputs();  // this file's own captures are named kCaptureMediaName
inline constexpr const char* kCaptureMediaName = "tonvela test capture";

// Records a source (for a sink: its monitor, SinkMonitor(name)) in the background, from the
// moment the constructor returns (data is then flowing) until ms of audio have come.
class AsyncCapture {
  public:
    AsyncCapture(const std::string& source, int ms, int channels = 2, int rate = 48000);
    ~AsyncCapture();
    AsyncCapture(const AsyncCapture&) = delete;
    AsyncCapture& operator=(const AsyncCapture&) = delete;

    // Waits (bounded) for the whole capture.
    Capture Take();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

std::string SinkMonitor(const std::string& sink);
// Captures now for ms and returns it.
Capture CaptureSource(const std::string& source, int ms, int channels = 2);

}  // namespace tvtest
