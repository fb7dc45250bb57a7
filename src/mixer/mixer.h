// The Mixer: a short-lived object through which the volume operations reach the master volume of
// one capture and one render endpoint, and the process's session on the render endpoint.
//
// Every Mixer starts with the default table (operations that do nothing and report empty
// values); for a stream of the platform's own host API the endpoint implementation then takes
// over some slots. Levels are scalars from 0.0 to 1.0. A Mixer is used by the thread that opened
// it and never outlives the call that opened it; it keeps its endpoint controls after the stream
// it was opened for has been closed.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/endpoint_catalogue.h"
#include "port/endpoints.h"
#include "tonvela.h"

constexpr uint32_t kMixerMagic = 0x50544D52;

struct Mixer;

// The 26 operations in slot order; each takes the Mixer first. Item indexes are ignored.
struct MixerOps {
    void (*Dispose)(Mixer& m);                                        // 0
    int (*GetUnitCount)(Mixer& m);                                    // 1
    const char* (*GetUnitName)(Mixer& m, int item);                   // 2
    float (*GetPlaybackVolume)(Mixer& m);                             // 3
    void (*SetPlaybackVolume)(Mixer& m, float level);                 // 4
    int (*ApplySessionVolume)(Mixer& m, float level);                 // 5
    float (*GetSessionVolume)(Mixer& m);                              // 6
    void (*SetSessionVolume)(Mixer& m, float level);                  // 7
    int (*GetOutputControlCount)(Mixer& m);                           // 8
    const char* (*GetOutputControlName)(Mixer& m, int item);          // 9
    float (*GetOutputControlVolume)(Mixer& m, int item);              // 10
    void (*SetOutputControlVolume)(Mixer& m, int item, float level);  // 11
    int (*GetCaptureSourceCount)(Mixer& m);                           // 12
    const char* (*GetCaptureSourceName)(Mixer& m, int item);          // 13
    int (*GetCaptureSourceIndex)(Mixer& m);                           // 14
    void (*SelectCaptureSource)(Mixer& m, int item);                  // 15
    float (*GetCaptureVolume)(Mixer& m);                              // 16
    void (*SetCaptureVolume)(Mixer& m, float level);                  // 17
    int (*QueryAux1)(Mixer& m);                                       // 18
    float (*GetAuxLevel1)(Mixer& m);                                  // 19
    void (*SetAuxLevel1)(Mixer& m, float level);                      // 20
    int (*QueryAux2)(Mixer& m);                                       // 21
    float (*GetAuxLevel2)(Mixer& m);                                  // 22
    void (*SetAuxLevel2)(Mixer& m, float level);                      // 23
    int (*GetPlaybackMute)(Mixer& m);                                 // 24
    void (*SetPlaybackMute)(Mixer& m, int muted);                     // 25
};

// The controls of the two endpoints, each null when it could not be had.
struct EndpointControls {
    std::unique_ptr<up_volume_control> captureVolume;
    std::unique_ptr<up_volume_control> playbackVolume;
    std::unique_ptr<up_session_manager> captureSessions;
    std::unique_ptr<up_session_manager> playbackSessions;
};

struct Mixer {
    uint32_t magic = kMixerMagic;  // tested before every operation
    void* stream = nullptr;        // the audio-library stream it was opened for; not owned
    std::unique_ptr<EndpointControls> controls;  // null while the default table is in force
    MixerOps ops;
};

// The two tables. The endpoint table's slots 1, 2, 15 and 18 to 23 are the default ones.
const MixerOps& MixerDefaultOps();
const MixerOps& MixerEndpointOps();

// Disposes of a valid Mixer and frees it; a null pointer or a wrong magic does nothing.
void DestroyMixer(Mixer* m);
struct MixerDeleter {
    void operator()(Mixer* m) const { DestroyMixer(m); }
};
using MixerPtr = std::unique_ptr<Mixer, MixerDeleter>;

// A Mixer for `stream`: with the endpoints of its devices for a stream on the host API's device
// list, with the default table for any other stream. Null when memory runs out or the endpoints
// of a listed stream cannot be opened. Call while the stream is open and the audio library
// initialised (holding AudioLibraryMutex() when another thread may close or terminate).
MixerPtr OpenMixer(void* stream);
// Finds the endpoints of the stream's devices and opens them: 1, or 0 and no controls.
int AttachStreamEndpoints(Mixer& m);
// The endpoint ids behind these wave ids (UP_WAVE_MAPPER for a mapper or an absent side), as a
// stream on them would find them; an id left empty is the flow's default endpoint.
void WaveEndpointIds(int32_t inputId, int32_t outputId, TvChar16 (&captureId)[kEndpointIdCapacity],
                     TvChar16 (&renderId)[kEndpointIdCapacity]);
// The same for the audio library's devices of each side: false when either is not on the host
// API's device list.
bool DeviceEndpointIds(int32_t inputDevice, int32_t outputDevice,
                       TvChar16 (&captureId)[kEndpointIdCapacity],
                       TvChar16 (&renderId)[kEndpointIdCapacity]);
// Opens the controls of the capture and render endpoints with these ids (null: the flow's
// default endpoint) and installs the endpoint implementation: 1, or 0 with no controls and
// the default table. Both sides are required.
int OpenEndpointControls(Mixer& m, const TvChar16* captureId, const TvChar16* renderId);

// True when `m` may be used: not null and its magic intact.
inline bool MixerValid(const Mixer* m) {
    return m && m->magic == kMixerMagic;
}
