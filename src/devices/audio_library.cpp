#include "devices/audio_library.h"

#include <portaudio.h>

#include "port/wave.h"

std::recursive_mutex& AudioLibraryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int AudioLibraryFreshStart() {
    up_wave_quiet_once();
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    while (Pa_Terminate() != paNotInitialized) {
    }
    return Pa_Initialize();
}

void AudioLibraryTerminate() {
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    Pa_Terminate();
}

int AudioLibraryDefaultOutputDevice() { return Pa_GetDefaultOutputDevice(); }

int AudioLibraryDefaultInputDevice() { return Pa_GetDefaultInputDevice(); }
