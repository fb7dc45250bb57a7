#include "devices/audio_library.h"

#include <portaudio.h>

#include <atomic>
#include <new>

#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"
#include "port/wave.h"

namespace {
// The module's defaults of the last fresh start: PortAudio device indexes.
std::atomic<int> g_defaultInputDevice{paNoDevice};
std::atomic<int> g_defaultOutputDevice{paNoDevice};
int g_streamsInUse = 0;  // under AudioLibraryMutex()

int AudioDeviceOf(const HostDeviceChoice& choice, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= choice.entries.size()) return paNoDevice;
    return choice.entries[index].audioDevice;
}
}  // namespace

std::recursive_mutex& AudioLibraryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int AudioLibraryFreshStart() {
    up_wave_quiet_once();
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    // Another operation's stream is open: restarting the library would close it under that
    // operation's blocking I/O. This start fails instead.
    if (g_streamsInUse > 0) return paDeviceUnavailable;
    g_defaultInputDevice = paNoDevice;
    g_defaultOutputDevice = paNoDevice;
    // A catalogue built on demand outside an initialisation must not survive into this one.
    FreeEndpointCatalogue();
    while (Pa_Terminate() != paNotInitialized) FreeEndpointCatalogue();
    int rc = Pa_Initialize();
    if (rc != paNoError) return rc;
    try {
        HostDeviceChoice choice;
        InitialiseHostDevices(&choice);
        g_defaultInputDevice = AudioDeviceOf(choice, choice.defaultInputDevice);
        g_defaultOutputDevice = AudioDeviceOf(choice, choice.defaultOutputDevice);
    } catch (const std::bad_alloc&) {
        // Without a device list nothing has been chosen; the users find no device to open.
    }
    return paNoError;
}

void AudioLibraryStreamOpened() {
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    ++g_streamsInUse;
}

void AudioLibraryStreamClosed() {
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    if (g_streamsInUse > 0) --g_streamsInUse;
}

void AudioLibraryTerminate() {
    std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
    // Only the user whose start succeeded, after closing its stream, ends the library.
    if (g_streamsInUse > 0) return;
    FreeEndpointCatalogue();
    g_defaultInputDevice = paNoDevice;
    g_defaultOutputDevice = paNoDevice;
    Pa_Terminate();
}

int AudioLibraryDefaultOutputDevice() {
    return g_defaultOutputDevice;
}

int AudioLibraryDefaultInputDevice() {
    return g_defaultInputDevice;
}
