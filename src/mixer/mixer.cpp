/*
 * Gives a Mixer its behaviour by filling its table with one of two sets of functions: one that
 * does nothing and one that reads and writes endpoint controls. Opening a listed stream goes from
 * its wave ids to device names, from the names to endpoint ids, and from the ids to volume and
 * session controls. Controls and endpoint table are installed together, and only after both the
 * capture and the render side have opened. Callers work through the table, so the same calls serve
 * both cases, and DestroyMixer ends with the table's own Dispose.
 */
#include "mixer/mixer.h"

#include <new>
#include <utility>

#include "devices/endpoint_catalogue.h"
#include "port/wave.h"

namespace {

// The default table: nothing is done, empty values are reported.
void NoDispose(Mixer&) {}
int NoCount(Mixer&) {
    return 0;
}
const char* NoName(Mixer&, int) {
    return nullptr;
}
float NoLevel(Mixer&) {
    return 0.0f;
}
void NoSetLevel(Mixer&, float) {}
int NoApplyLevel(Mixer&, float) {
    return 0;
}
float NoItemLevel(Mixer&, int) {
    return 0.0f;
}
void NoSetItemLevel(Mixer&, int, float) {}
// -1 means no source at all, since 0 would name the first one.
int NoIndex(Mixer&) {
    return -1;
}
void NoSelect(Mixer&, int) {}
int NoMute(Mixer&) {
    return 0;
}
void NoSetMute(Mixer&, int) {}

// The entries are matched to slots by position alone. NoCount serves slots 1, 8, 12, 18 and 21, so
// two swapped slots of the same signature would still compile.
constexpr MixerOps kDefaultOps = {
    NoDispose,  NoCount,  NoName,     NoLevel,     NoSetLevel,     NoApplyLevel, NoLevel,
    NoSetLevel, NoCount,  NoName,     NoItemLevel, NoSetItemLevel, NoCount,      NoName,
    NoIndex,    NoSelect, NoLevel,    NoSetLevel,  NoCount,        NoLevel,      NoSetLevel,
    NoCount,    NoLevel,  NoSetLevel, NoMute,      NoSetMute,
};
// Catches a slot added or removed without a look at the table above: a missing initialiser would
// leave a null pointer that callers invoke untested.
static_assert(sizeof(MixerOps) == 26 * sizeof(void (*)()), "a Mixer has 26 slots");

// The endpoint implementation. Its slots run only while `controls` is set; they still check, so
// that a table left in place without controls reads as the default one.
float ReadLevel(up_volume_control* control) {
    float level = 0.0f;
    // A missing control and a failed read both give 0.0, which callers cannot tell from a level
    // set to silence.
    if (!control || control->get_level(&level) != 0) return 0.0f;
    return level;
}

int ReadMute(up_volume_control* control) {
    int32_t muted = 0;
    if (!control || control->get_mute(&muted) != 0) return 0;
    return muted != 0;
}

up_volume_control* PlaybackControl(Mixer& m) {
    return m.controls ? m.controls->playbackVolume.get() : nullptr;
}

up_volume_control* CaptureControl(Mixer& m) {
    return m.controls ? m.controls->captureVolume.get() : nullptr;
}

// The process's own session on the render endpoint, asked for afresh at each use.
std::unique_ptr<up_volume_control> Session(Mixer& m) {
    // Null here makes the session reads give 0 and the session writes do nothing. The caller owns
    // the returned control and drops it after one use.
    if (!m.controls || !m.controls->playbackSessions) return nullptr;
    return m.controls->playbackSessions->process_session();
}

void EndpointDispose(Mixer& m) {
    m.controls.reset();
}

float EndpointPlaybackVolume(Mixer& m) {
    return ReadLevel(PlaybackControl(m));
}

void EndpointSetPlaybackVolume(Mixer& m, float level) {
    if (up_volume_control* c = PlaybackControl(m)) c->set_level(level);
}

float EndpointSessionVolume(Mixer& m) {
    // The temporary session lives until the end of the full expression, so the raw pointer stays
    // valid while ReadLevel uses it.
    return ReadLevel(Session(m).get());
}

void EndpointSetSessionVolume(Mixer& m, float level) {
    if (auto session = Session(m)) session->set_level(level);
}

// Returns 1 even when there was no session to set; the default table's version returns 0.
int EndpointApplySessionVolume(Mixer& m, float level) {
    EndpointSetSessionVolume(m, level);
    return 1;
}

int OneControl(Mixer&) {
    return 1;
}
const char* PcmName(Mixer&, int) {
    return "PCM";
}
// The single output control is the endpoint's master volume, so this slot and GetPlaybackVolume
// report the same level.
float EndpointItemVolume(Mixer& m, int) {
    return EndpointPlaybackVolume(m);
}
void EndpointSetItemVolume(Mixer& m, int, float level) {
    EndpointSetPlaybackVolume(m, level);
}

// The source count and name depend on the capture control: one source called Master with it, none
// without.
int EndpointCaptureSourceCount(Mixer& m) {
    return CaptureControl(m) ? 1 : 0;
}
const char* EndpointCaptureSourceName(Mixer& m, int) {
    return CaptureControl(m) ? "Master" : nullptr;
}
int FirstSource(Mixer&) {
    return 0;
}

float EndpointCaptureVolume(Mixer& m) {
    return ReadLevel(CaptureControl(m));
}

void EndpointSetCaptureVolume(Mixer& m, float level) {
    if (up_volume_control* c = CaptureControl(m)) c->set_level(level);
}

int EndpointPlaybackMute(Mixer& m) {
    // Either mute silences the module's playback.
    if (ReadMute(PlaybackControl(m))) return 1;
    return ReadMute(Session(m).get());
}

// Sets both mutes because EndpointPlaybackMute reports 1 while either is on: clearing one alone
// would still read as muted.
void EndpointSetPlaybackMute(Mixer& m, int muted) {
    if (up_volume_control* c = PlaybackControl(m)) c->set_mute(muted);
    if (auto session = Session(m)) session->set_mute(muted);
}

// Starts from a copy of the default table, so a slot not assigned here keeps its do-nothing
// function and is never null. The table is computed at compile time and is ready before any static
// initialiser runs.
constexpr MixerOps MakeEndpointOps() {
    MixerOps ops = kDefaultOps;
    ops.Dispose = EndpointDispose;
    ops.GetPlaybackVolume = EndpointPlaybackVolume;
    ops.SetPlaybackVolume = EndpointSetPlaybackVolume;
    ops.ApplySessionVolume = EndpointApplySessionVolume;
    ops.GetSessionVolume = EndpointSessionVolume;
    ops.SetSessionVolume = EndpointSetSessionVolume;
    ops.GetOutputControlCount = OneControl;
    ops.GetOutputControlName = PcmName;
    ops.GetOutputControlVolume = EndpointItemVolume;
    ops.SetOutputControlVolume = EndpointSetItemVolume;
    ops.GetCaptureSourceCount = EndpointCaptureSourceCount;
    ops.GetCaptureSourceName = EndpointCaptureSourceName;
    ops.GetCaptureSourceIndex = FirstSource;
    ops.GetCaptureVolume = EndpointCaptureVolume;
    ops.SetCaptureVolume = EndpointSetCaptureVolume;
    ops.GetPlaybackMute = EndpointPlaybackMute;
    ops.SetPlaybackMute = EndpointSetPlaybackMute;
    return ops;
}

constexpr MixerOps kEndpointOps = MakeEndpointOps();

// One side's endpoint: by id, or the flow's default when there is no id.
bool OpenSide(up_endpoint_services& services, const TvChar16* id, up_direction flow,
              std::unique_ptr<up_volume_control>* volume,
              std::unique_ptr<up_session_manager>* sessions) {
    std::unique_ptr<up_endpoint> endpoint =
        id ? services.open_endpoint(id) : services.open_default_endpoint(flow);
    // An id that does not open is a failure; there is no second try with the default endpoint. On
    // a later failure `*volume` may already be set, and the caller throws away the whole set.
    if (!endpoint) return false;
    *volume = endpoint->activate_volume();
    if (!*volume) return false;
    *sessions = endpoint->activate_sessions();
    return *sessions != nullptr;
}

}  // namespace

const MixerOps& MixerDefaultOps() {
    return kDefaultOps;
}
const MixerOps& MixerEndpointOps() {
    return kEndpointOps;
}

void DestroyMixer(Mixer* m) {
    if (!MixerValid(m)) return;
    // Dispose goes through the table while the Mixer still counts as valid, so the table must be
    // filled before a MixerPtr may let go of it.
    m->ops.Dispose(*m);
    m->magic = 0;
    delete m;
}

MixerPtr OpenMixer(void* stream) {
    MixerPtr m(new (std::nothrow) Mixer);
    if (!m) return nullptr;
    m->stream = stream;
    // `ops` has no initial value of its own. It is set before any return that would run
    // DestroyMixer, which calls through it.
    m->ops = kDefaultOps;
    // Streams of other host APIs, and pointers the audio library does not know, keep the
    // default table.
    if (up_wave_stream_kind(stream) == UP_WAVE_STREAM_LISTED && AttachStreamEndpoints(*m) == 0) {
        // Leaving here destroys the Mixer through the default table, which a failed attach leaves
        // in force.
        return nullptr;
    }
    return m;
}

int AttachStreamEndpoints(Mixer& m) {
    int32_t inputId = UP_WAVE_MAPPER;
    int32_t outputId = UP_WAVE_MAPPER;
    // Both ids start as UP_WAVE_MAPPER, the value WaveEndpointIds takes for an absent side.
    if (!up_wave_stream_devices(m.stream, &inputId, &outputId)) return 0;
    TvChar16 captureId[kEndpointIdCapacity] = {};
    TvChar16 renderId[kEndpointIdCapacity] = {};
    WaveEndpointIds(inputId, outputId, captureId, renderId);
    return OpenEndpointControls(m, captureId[0] ? captureId : nullptr,
                                renderId[0] ? renderId : nullptr);
}

// An id array is not touched when its device name cannot be read, so callers pass zeroed arrays
// and read an empty first character as no id. Only the output mapper is replaced by device 0; an
// input mapper is looked up as it is.
void WaveEndpointIds(int32_t inputId, int32_t outputId, TvChar16 (&captureId)[kEndpointIdCapacity],
                     TvChar16 (&renderId)[kEndpointIdCapacity]) {
    // A stream on the output mapper plays on the first output device.
    if (outputId == UP_WAVE_MAPPER) outputId = 0;
    // A name no endpoint contains leaves the id empty: that side's default endpoint.
    char name[UP_WAVE_NAME_CAPACITY];
    if (up_wave_device_name(up_direction::input, inputId, name) == UP_WAVE_OK) {
        FindEndpointIdCopy(name, up_direction::input, captureId);
    }
    if (up_wave_device_name(up_direction::output, outputId, name) == UP_WAVE_OK) {
        FindEndpointIdCopy(name, up_direction::output, renderId);
    }
}

bool DeviceEndpointIds(int32_t inputDevice, int32_t outputDevice,
                       TvChar16 (&captureId)[kEndpointIdCapacity],
                       TvChar16 (&renderId)[kEndpointIdCapacity]) {
    std::vector<up_wave_entry> entries;
    if (up_wave_host_devices(&entries) < 0) return false;
    int32_t ids[2] = {UP_WAVE_MAPPER, UP_WAVE_MAPPER};
    // Kept apart from `ids`, because UP_WAVE_MAPPER is the starting value there and can also be
    // the id of a listed mapper.
    bool found[2] = {false, false};
    for (const up_wave_entry& e : entries) {
        const int side = e.side == up_direction::input ? 0 : 1;
        // The first entry that matches on a side wins. Both the side and the device index must
        // agree.
        if (e.audioDevice == (side == 0 ? inputDevice : outputDevice) && !found[side]) {
            ids[side] = e.hostDeviceId;
            found[side] = true;
        }
    }
    if (!found[0] || !found[1]) return false;
    WaveEndpointIds(ids[0], ids[1], captureId, renderId);
    return true;
}

// The controls are gathered in a local object, so a half-opened pair never reaches the Mixer.
// Capture is tried first, and if it fails the render side is not opened.
int OpenEndpointControls(Mixer& m, const TvChar16* captureId, const TvChar16* renderId) {
    std::unique_ptr<EndpointControls> controls(new (std::nothrow) EndpointControls);
    if (!controls) return 0;
    up_endpoint_services& services = up_endpoints();
    if (!OpenSide(services, captureId, up_direction::input, &controls->captureVolume,
                  &controls->captureSessions) ||
        !OpenSide(services, renderId, up_direction::output, &controls->playbackVolume,
                  &controls->playbackSessions)) {
        // Failure also drops controls from an earlier successful call, so the Mixer never keeps
        // old controls under the default table.
        m.controls.reset();
        m.ops = kDefaultOps;
        return 0;
    }
    m.controls = std::move(controls);
    m.ops = kEndpointOps;
    return 1;
}
