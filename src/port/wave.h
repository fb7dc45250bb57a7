// The audio library's host API as the module sees it: its device list, the platform's wave
// devices behind that list, and the devices behind an open stream.
//
// The list has all input entries first, then all output entries. On each side the mapper entry
// comes first (the system's routing device; UP_WAVE_MAPPER as its wave id), then the side's wave
// devices. Routing devices other than the mapper, where a platform lists any, also carry
// UP_WAVE_MAPPER: they are never an alternative device, and none is named after a device (the
// handset rule matches every entry's name). An input entry has input channels only, an output
// entry output channels only.
//
// Windows implements this over the winmm wave API and the MME host API's stream handles; Linux
// over the sound server's devices, or PortAudio's ALSA cards without a server (a stream registry
// stands in for the stream handles). Unit tests install an in-memory list with
// up_wave_install().
//
// Every call except up_wave_quiet_once reads the audio library's device list: call it while the
// library is initialised, holding AudioLibraryMutex() when another thread may terminate the
// library meanwhile. No call throws; none blocks but up_wave_refresh, which is bounded.
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "port/direction.h"

constexpr int32_t UP_WAVE_MAPPER = -1;
constexpr int UP_WAVE_NAME_CAPACITY = 32;  // at most 31 bytes and a terminator

// Results of up_wave_device_name.
constexpr int UP_WAVE_OK = 0;
constexpr int UP_WAVE_FAILED = -1;  // this device only: a search passes over it
constexpr int UP_WAVE_NOMEM = -2;   // out of memory: a search ends here

// Stream kinds of up_wave_stream_kind.
constexpr int UP_WAVE_STREAM_UNKNOWN = -1;  // not a stream the audio library accepts
constexpr int UP_WAVE_STREAM_OTHER = 0;     // a stream of another host API
constexpr int UP_WAVE_STREAM_LISTED = 1;    // a stream on this list's devices

struct up_wave_entry {
    char name[UP_WAVE_NAME_CAPACITY];  // the wave name, at most 31 bytes
    up_direction side;
    int32_t maxInputChannels;
    int32_t maxOutputChannels;
    int32_t hostDeviceId;  // the wave id on its side (0, 1, ...), or UP_WAVE_MAPPER
    int32_t audioDevice;   // the audio library's device index that opens this entry
};

// The wave devices of one side, numbered 0 to count - 1 (mapper and routing entries excluded).
int up_wave_device_count(up_direction side);
// The name of wave device `id` of `side` (UP_WAVE_MAPPER: the mapper's): UP_WAVE_OK and the
// name; otherwise UP_WAVE_FAILED or UP_WAVE_NOMEM and an empty name.
int up_wave_device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]);
// The host API's device list as described above: 0 and the entries, or a negative failure and
// none.
int up_wave_host_devices(std::vector<up_wave_entry>* entries);

// Whoever opens a stream for the module records the audio library's device index of each side
// (-1 for a side the stream lacks) and forgets the stream before closing it. The records are
// what up_wave_stream_* answer from where the platform cannot tell by itself.
void up_wave_note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice);
void up_wave_forget_stream(const void* stream);

// What kind of stream this is (UP_WAVE_STREAM_*).
int up_wave_stream_kind(const void* stream);
// The wave ids behind a stream of kind UP_WAVE_STREAM_LISTED: true and, per side, the wave id of
// its device, or UP_WAVE_MAPPER when the side is absent or on a mapper or routing entry; false
// when the ids cannot be had.
bool up_wave_stream_devices(const void* stream, int32_t* inputId, int32_t* outputId);

// How to open one side of a stream on a device of the list.
struct up_wave_stream_side {
    PaStreamParameters parameters{};
    std::shared_ptr<void> hostInfo;  // owns what parameters.hostApiSpecificStreamInfo points to
};
// The parameters that open `audioDevice` (an entry's audioDevice) on `side` with these channels
// and format, at the device's low latency: true, or false when no such device is listed.
bool up_wave_stream_side_of(int32_t audioDevice, up_direction side, int channels,
                            PaSampleFormat format, up_wave_stream_side* out);

// Renews the list after an initialisation of the audio library (holding AudioLibraryMutex()):
// where the list is not the audio library's own, this is when it is read. Bounded like a call
// to the sound server.
void up_wave_refresh();

// Which list is in use, for diagnostics ("sound server", "ALSA", ...).
const char* up_wave_list_kind();

// Makes the platform's audio stack quiet on the standard streams; once per process, before
// the audio library's first initialisation.
void up_wave_quiet_once();

// The implementation behind the functions above (except up_wave_quiet_once).
class up_wave_api {
  public:
    virtual ~up_wave_api() = default;
    virtual int device_count(up_direction side) = 0;
    virtual int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) = 0;
    virtual int host_devices(std::vector<up_wave_entry>* entries) = 0;
    virtual void note_stream(const void* stream, int32_t inputDevice, int32_t outputDevice) = 0;
    virtual void forget_stream(const void* stream) = 0;
    virtual int stream_kind(const void* stream) = 0;
    virtual bool stream_devices(const void* stream, int32_t* inputId, int32_t* outputId) = 0;
    // By default the audio device is the audio library's device index.
    virtual bool stream_side(int32_t audioDevice, up_direction side, int channels,
                             PaSampleFormat format, up_wave_stream_side* out);
    virtual void refresh() {}
    virtual const char* list_kind() { return "audio library"; }
};

// The platform's implementation, made once and never destroyed (streams may close during exit).
up_wave_api& up_wave_platform();

// Test seam: routes the functions above to `api` (not owned; null restores the platform's) and
// returns what was installed before.
up_wave_api* up_wave_install(up_wave_api* api);
