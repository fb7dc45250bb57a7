// The audio library's fresh-start initialisation, shared by playback, recording and the mixer
// probe, and the module's choice of default devices beside it.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>

#include "devices/audio_job.h"
#include "devices/library_lock.h"
#include "port/device_set.h"
#include "port/direction.h"

// Renews the device list, the endpoint catalogue and the module's default devices. PortAudio
// itself is initialised once and again only when the device set may have changed (then every
// earlier initialisation is undone, which closes every stream still open), so its device
// indexes and names are always those a new initialisation would give. The catalogue and the
// handset rule's choice of the last start are taken again while that instance, the system's
// default endpoints and the four device flags are unchanged and that choice moved no default.
// Returns 0 (paNoError) or PortAudio's error; paDeviceUnavailable, with nothing done, while a
// playback's or recording's stream is open. With up_device_look::so_far (the idle poll) a start
// that finds nothing changed asks the server nothing; the server is asked whether it hangs only
// before PortAudio is initialised again.
int AudioLibraryFreshStart(up_device_look look = up_device_look::settled);
// A playback's or recording's stream, from its open to its close: a fresh start meanwhile would
// close it under its blocking reads or writes, so it is refused.
void AudioLibraryStreamOpened(const void* stream);
void AudioLibraryStreamClosed(const void* stream);
// The stream's thread was given up inside the audio library, where it may stay for good. It no
// longer holds back the next start, but PortAudio is never ended under it: the next streams open
// on the instance there is, by the server's device names, until that thread closes its stream.
void AudioLibraryStreamAbandoned(const void* stream);
// The counterpart: the catalogue is no longer current (it is put aside for the next start) and
// the default devices are forgotten; PortAudio stays initialised for the next start. Nothing
// while such a stream is open.
void AudioLibraryTerminate();
// A stream opened on these devices (paNoDevice for a side it lacks) since PortAudio's last
// initialisation; a failed open (AudioLibraryStreamFailed) or a new initialisation forgets it.
void AudioLibraryDevicesOpened(int input, int output);
// Whether streams have opened on both these devices since then.
bool AudioLibraryDevicesOpenable(int input, int output);
// Ends PortAudio as well (nothing while such a stream is open).
void AudioLibraryShutdown();
// The module's end (a hook of the core): the audio library's instance ends, unless a stream or a
// start still holds it (a thread stuck in a hung server); it never waits for one.
void AudioLibraryEndOnUninit();
// A stream on a device of the list failed to open: the next start initialises PortAudio anew.
void AudioLibraryStreamFailed();
// Test and benchmark seam: every start a full re-initialisation and every AudioLibraryTerminate a
// Pa_Terminate, as before the instance was kept.
void AudioLibraryRestartAlways(bool always);
// Test seam: called by a fresh start once it has found the server answering, holding the lock.
using AudioLibraryHook = void (*)();
extern std::atomic<AudioLibraryHook> g_freshStartAnswered;
// Test seam: called by an open job once its stream has opened, before anything else uses it.
extern std::atomic<AudioLibraryHook> g_streamOpened;

// The module's default devices as chosen at the last fresh start (PortAudio device indexes, or
// -1 for none).
int AudioLibraryDefaultOutputDevice();
int AudioLibraryDefaultInputDevice();

// A playback's or recording's open, run as an audio-library job: the fresh start, then the
// stream on the device it chose. Its stream and start are the caller's once the job has returned
// (closed with AudioLibraryStreamClosed and ended with AudioLibraryTerminate); a given-up job
// closes and ends them itself.
class AudioStreamOpenJob : public AudioLibraryJob {
  public:
    void Discard() override;
    PaStream* stream = nullptr;
    bool libraryStarted = false;

  protected:
    // The fresh start: true when it succeeded.
    bool Start();
    // The stream on one side of `device`, at its low latency. When none opens (no such device,
    // no sample format), the start is ended too: a failed open leaves its caller nothing to undo.
    void Open(int device, up_direction direction, int channels, PaSampleFormat format, double rate,
              unsigned long framesPerBuffer, PaStreamFlags flags);
    // The start is ended.
    void End();
};
