// The audio library's fresh-start initialisation, shared by playback, recording and the mixer
// probe, and the module's choice of default devices beside it.
#pragma once

#include <mutex>

// Undoes every earlier initialisation (PortAudio then closes every stream still open) and
// initialises anew. Returns 0 (paNoError) or PortAudio's error; paDeviceUnavailable, with nothing
// done, while a playback's or recording's stream is open.
int AudioLibraryFreshStart();
// A playback's or recording's stream, from its open to its close (both under the mutex below):
// a fresh start meanwhile would close it under its blocking reads or writes, so it is refused.
void AudioLibraryStreamOpened();
void AudioLibraryStreamClosed();
// The counterpart: one Pa_Terminate; nothing while such a stream is open.
void AudioLibraryTerminate();

// The module's default devices as chosen at the last fresh start (PortAudio device indexes, or
// -1 for none).
int AudioLibraryDefaultOutputDevice();
int AudioLibraryDefaultInputDevice();

// Serialises initialisation, termination, the closing of a stream that may be the module's
// active stream, and a volume operation's use of that stream. Recursive; never held while a
// thread blocks on audio I/O.
std::recursive_mutex& AudioLibraryMutex();
