#include "devices/audio_library.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "core/module.h"
#include "devices/audio_job.h"
#include "devices/device_flags.h"
#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"
#include "port/device_set.h"
#include "port/endpoints.h"
#include "port/wave.h"

namespace {
// The module's defaults of the last fresh start: PortAudio device indexes.
std::atomic<int> g_defaultInputDevice{paNoDevice};
std::atomic<int> g_defaultOutputDevice{paNoDevice};
// Streams opened and not closed: those in use, and those whose thread was given up inside the
// audio library. Under their own lock, which nothing holds while it waits on audio I/O.
std::mutex g_streamsLock;
std::vector<const void*> g_streamsInUse;
std::vector<const void*> g_streamsAbandoned;

bool Forget(std::vector<const void*>& streams, const void* stream) {
    auto it = std::find(streams.begin(), streams.end(), stream);
    if (it == streams.end()) return false;
    streams.erase(it);
    return true;
}

bool StreamsInUse() {
    std::lock_guard<std::mutex> hold(g_streamsLock);
    return !g_streamsInUse.empty();
}

// A thread given up inside PortAudio may still use its instance: it is never ended under it.
bool InstanceHeld() {
    std::lock_guard<std::mutex> hold(g_streamsLock);
    return !g_streamsInUse.empty() || !g_streamsAbandoned.empty();
}
// The one PortAudio instance and the device-set generation it was initialised at, both under
// AudioLibraryMutex().
bool g_initialised = false;
bool g_listedNone = false;  // the instance lists no device at all
uint64_t g_generation = 0;
uint64_t g_starts = 0;
// The devices streams have opened on since initialisation g_provenAt.
uint64_t g_provenAt = 0;
int g_provenInput = paNoDevice;
int g_provenOutput = paNoDevice;
std::atomic<bool> g_restartAlways{false};

// The last full choice, under AudioLibraryMutex(): it holds while PortAudio's instance, the
// catalogue it was made over (hence the device set and the system defaults) and the four flags
// are those it saw. Only a choice that asked for no default to move is kept, so a move the
// system did not take is asked for again at the next start.
struct KeptChoice {
    bool valid = false;
    uint64_t starts = 0;
    uint64_t catalogue = 0;
    int32_t flags[4] = {};
    int input = paNoDevice;
    int output = paNoDevice;
};
KeptChoice g_choice;

void ReadFlags(int32_t (&flags)[4]) {
    flags[0] = g_curInputFlag;
    flags[1] = g_curOutputFlag;
    flags[2] = g_defaultInputFlag;
    flags[3] = g_defaultOutputFlag;
}

bool KeptChoiceHolds() {
    if (!g_choice.valid || g_restartAlways || g_choice.starts != g_starts) return false;
    int32_t flags[4];
    ReadFlags(flags);
    if (!std::equal(std::begin(flags), std::end(flags), std::begin(g_choice.flags))) return false;
    return ReinstateEndpointCatalogue(g_choice.catalogue) && EndpointCatalogueDefaultsCurrent();
}

// Ends every PortAudio initialisation, ours and any other.
void TerminateAll() {
    while (Pa_Terminate() != paNotInitialized) FreeEndpointCatalogue();
    g_initialised = false;
}

int AudioDeviceOf(const HostDeviceChoice& choice, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= choice.entries.size()) return paNoDevice;
    return choice.entries[index].audioDevice;
}
int ChooseDevices();
}  // namespace

std::atomic<AudioLibraryHook> g_freshStartAnswered{nullptr};
std::atomic<AudioLibraryHook> g_streamOpened{nullptr};

int AudioLibraryFreshStart(up_device_look look) {
    up_wave_quiet_once();
    // PortAudio's opens of the server's devices wait for its answer without a limit: while it
    // hangs, a start fails at once instead of holding the caller (a host thread, or the monitor
    // that the host's next open waits for).
    // A device open that such a server held past its caller's bound still holds the lock.
    const bool settled = look == up_device_look::settled;
    if ((settled && up_endpoints().hangs()) || AudioLibraryJobStuck()) return paDeviceUnavailable;
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    if (AudioLibraryHook answered = g_freshStartAnswered.load()) answered();
    // Another operation's stream is open: restarting the library would close it under that
    // operation's blocking I/O. This start fails instead.
    if (StreamsInUse()) return paDeviceUnavailable;
    g_defaultInputDevice = paNoDevice;
    g_defaultOutputDevice = paNoDevice;
    // PortAudio's device list only changes with a new initialisation, and that is costly (every
    // ALSA PCM opened in both directions): it is renewed only when the device set may have
    // changed.
    // A settled look makes one more round trip after the question whether the server hangs:
    // pipewire-pulse sends the event of a change made outside a moment after it acknowledged
    // the change, so one is not always enough for a read right after it.
    if (!g_initialised || g_restartAlways || g_listedNone ||
        up_device_set_changed_since(g_generation, look)) {
        if (!settled && up_endpoints().hangs()) return paDeviceUnavailable;
        if (g_initialised && InstanceHeld()) {
            // Only the server's list is renewed: its devices open by name on this instance.
            g_generation = up_device_set_generation();
            up_wave_refresh();
            ++g_starts;
            return ChooseDevices();
        }
        TerminateAll();
        FreeEndpointCatalogue();
        g_generation = up_device_set_generation();
        int rc = Pa_Initialize();
        if (rc != paNoError) return rc;
        g_initialised = true;
        up_wave_refresh();
        // A list made while the server was down or restarting holds none of its devices, and
        // its return may come with no sign before the next start: such a list is not kept.
        g_listedNone = Pa_GetDeviceCount() <= 0;
        ++g_starts;
    }
    return ChooseDevices();
}

namespace {
// Under AudioLibraryMutex(), PortAudio initialised.
int ChooseDevices() {
    // The catalogue enumerates every endpoint and the handset rule matches names over every
    // device: both are skipped while nothing they depend on has changed.
    if (KeptChoiceHolds()) {
        g_defaultInputDevice = g_choice.input;
        g_defaultOutputDevice = g_choice.output;
        return paNoError;
    }
    g_choice.valid = false;
    // A catalogue built on demand outside an initialisation must not survive into this one.
    FreeEndpointCatalogue();
    try {
        int32_t flags[4];
        ReadFlags(flags);
        const uint64_t switches = SystemDefaultSwitches();
        HostDeviceChoice choice;
        const int rc = InitialiseHostDevices(&choice);
        g_defaultInputDevice = AudioDeviceOf(choice, choice.defaultInputDevice);
        g_defaultOutputDevice = AudioDeviceOf(choice, choice.defaultOutputDevice);
        const EndpointCatalogue* catalogue = CurrentEndpointCatalogue();
        if (rc == 0 && catalogue && switches == SystemDefaultSwitches()) {
            g_choice.valid = true;
            g_choice.starts = g_starts;
            g_choice.catalogue = catalogue->serial;
            std::copy(std::begin(flags), std::end(flags), std::begin(g_choice.flags));
            g_choice.input = g_defaultInputDevice;
            g_choice.output = g_defaultOutputDevice;
        }
    } catch (const std::bad_alloc&) {
        // Without a device list nothing has been chosen; the users find no device to open.
    }
    return paNoError;
}
}  // namespace

void AudioLibraryStreamOpened(const void* stream) {
    std::lock_guard<std::mutex> hold(g_streamsLock);
    g_streamsInUse.push_back(stream);
}

void AudioLibraryStreamClosed(const void* stream) {
    std::lock_guard<std::mutex> hold(g_streamsLock);
    if (!Forget(g_streamsInUse, stream)) Forget(g_streamsAbandoned, stream);
}

void AudioLibraryStreamAbandoned(const void* stream) {
    std::lock_guard<std::mutex> hold(g_streamsLock);
    if (stream && Forget(g_streamsInUse, stream)) g_streamsAbandoned.push_back(stream);
}

void AudioLibraryTerminate() {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    // Only the user whose start succeeded, after closing its stream, ends the library.
    if (StreamsInUse()) return;
    // No catalogue outlives its session, but the next start may take this one back.
    if (g_restartAlways) {
        FreeEndpointCatalogue();
    } else {
        SetEndpointCatalogueAside();
    }
    g_defaultInputDevice = paNoDevice;
    g_defaultOutputDevice = paNoDevice;
    // The instance stays for the next start, unless every start is to be a full one.
    if (g_restartAlways && !InstanceHeld()) TerminateAll();
}

void AudioLibraryDevicesOpened(int input, int output) {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    if (!g_initialised) return;
    if (g_provenAt != g_starts) {
        g_provenAt = g_starts;
        g_provenInput = paNoDevice;
        g_provenOutput = paNoDevice;
    }
    if (input != paNoDevice) g_provenInput = input;
    if (output != paNoDevice) g_provenOutput = output;
}

bool AudioLibraryDevicesOpenable(int input, int output) {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    return g_initialised && g_provenAt == g_starts && input != paNoDevice && output != paNoDevice &&
           input == g_provenInput && output == g_provenOutput;
}

void AudioLibraryShutdown() {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    if (StreamsInUse()) return;
    FreeEndpointCatalogue();
    g_defaultInputDevice = paNoDevice;
    g_defaultOutputDevice = paNoDevice;
    if (!InstanceHeld()) TerminateAll();
}

void AudioLibraryEndOnUninit() {
    AudioLibraryJobsEnd();
    std::unique_lock<AudioLibraryLock> hold(AudioLibraryMutex(), std::try_to_lock);
    if (!hold.owns_lock()) return;
    AudioLibraryShutdown();
    // Nothing of the module's stays running after its end (its streams are closed by now).
    if (!StreamsInUse()) up_endpoints().rest();
}

void AudioLibraryStreamFailed() {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    g_provenInput = paNoDevice;
    g_provenOutput = paNoDevice;
    up_device_set_invalidate();
}

void AudioLibraryRestartAlways(bool always) {
    g_restartAlways = always;
}

int AudioLibraryDefaultOutputDevice() {
    return g_defaultOutputDevice;
}

int AudioLibraryDefaultInputDevice() {
    return g_defaultInputDevice;
}

bool AudioStreamOpenJob::Start() {
    libraryStarted = AudioLibraryFreshStart() == paNoError;
    return libraryStarted;
}

void AudioStreamOpenJob::Open(int device, up_direction direction, int channels,
                              PaSampleFormat format, double rate, unsigned long framesPerBuffer,
                              PaStreamFlags flags) {
    up_wave_stream_side side;
    if (device == paNoDevice || format == 0 ||
        !up_wave_stream_side_of(device, direction, channels, format, &side)) {
        return End();
    }
    const bool input = direction == up_direction::input;
    if (Pa_OpenStream(&stream, input ? &side.parameters : nullptr,
                      input ? nullptr : &side.parameters, rate, framesPerBuffer, flags, nullptr,
                      nullptr) != paNoError) {
        stream = nullptr;
        AudioLibraryStreamFailed();
        End();
        return;
    }
    const int inputDevice = input ? device : paNoDevice;
    const int outputDevice = input ? paNoDevice : device;
    up_wave_note_stream(stream, inputDevice, outputDevice);
    AudioLibraryStreamOpened(stream);
    AudioLibraryDevicesOpened(inputDevice, outputDevice);
    if (AudioLibraryHook opened = g_streamOpened.load()) opened();
}

void AudioStreamOpenJob::End() {
    if (libraryStarted) AudioLibraryTerminate();
    libraryStarted = false;
}

void AudioStreamOpenJob::Discard() {
    if (stream) {
        up_wave_forget_stream(stream);
        Pa_CloseStream(stream);
        AudioLibraryStreamClosed(stream);
        stream = nullptr;
    }
    End();
}
