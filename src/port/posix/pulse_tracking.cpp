// The process's streams as the loop follows them.
//
// A stream is the process's when it or its client carries the process id: PipeWire's own ALSA
// plugin sets none on the stream, but PipeWire names every client's process from its socket.
// The library's streams stay on the device they were first linked to: one that the server moves
// elsewhere is moved back, and ended when its device is gone, as an unplugged endpoint ends a
// stream on Windows.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>

#include "port/posix/pulse_connection.h"

namespace pulse {
// A stream that the server keeps moving away is ended rather than fought over.
constexpr int kMovesBack = 3;

bool NamesProcess(const pa_proplist* props, const std::string& pid) {
    const char* owner = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (owner && pid == owner) return true;
    const char* peer = pa_proplist_gets(props, "pipewire.sec.pid");
    return peer && pid == peer;
}

// The streams of the ALSA plugins (PortAudio's path to the server), not the host's own others:
// "ALSA plug-in [app]" through the pulse plugin, "PipeWire ALSA [app]" through PipeWire's.
template <typename Info>
bool FromAlsaPlugin(const Info& info) {
    const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME);
    if (!name) return false;
    std::string text = name;
    return text.rfind("ALSA plug-in [", 0) == 0 || text.rfind("PipeWire ALSA [", 0) == 0;
}

std::atomic<Clock::rep> g_streamLostAt{0};
void NoteStreamLost() {
    g_streamLostAt = Clock::now().time_since_epoch().count();
}

// Follows one stream of ours: where it was first linked, and whether it has left there.
// Returns the record when the stream is linked for the first time, else null. `lost`: the
// library's stream, first linked after a device of its side went, and without a named
// target to tell where it was opened (PulseAudio): it may have been moved off its device
// before anyone saw it there, so it is ended.
template <typename Info>
Pulse::Tracked* Pulse::Follow(Side& side, const Info& info, uint32_t device, bool* moved,
                              bool* lost) {
    *moved = false;
    *lost = false;
    if (!IsOurs(info, pid_, clients_)) {
        if (device != PA_INVALID_INDEX) side.arrivals.erase(info.index);
        return nullptr;
    }
    Tracked* t;
    try {
        t = &side.streams[info.index];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (t->device == PA_INVALID_INDEX) {
        if (device == PA_INVALID_INDEX) return nullptr;  // not linked yet
        t->device = device;
        auto arrival = side.arrivals.find(info.index);
        if (arrival != side.arrivals.end()) {
            t->linkedAfterLoss = arrival->second != side.devicesGone;
            side.arrivals.erase(arrival);
        }
        t->guarded = libraryStreams_ > 0 && FromAlsaPlugin(info);
        *lost = t->guarded && t->linkedAfterLoss && !NamedTarget(info.proplist);
        return t;
    }
    // The library's own stream is first seen while it opens, before the library counts it.
    if (!t->guarded && libraryStreams_ > 0 && FromAlsaPlugin(info)) {
        t->guarded = true;
        *lost = t->linkedAfterLoss && !NamedTarget(info.proplist);
        if (*lost) return nullptr;
    }
    if (device == t->device) return nullptr;
    *moved = t->guarded;
    return nullptr;
}

// Whether a stream of ours is to be on its target: the library's linked just now, or one of
// the ALSA plugin's not linked yet (the library's own while it opens).
template <typename Info>
bool Pulse::Awaited(const Tracked* linked, const Side& side, const Info& info) const {
    if (linked) return linked->guarded;
    auto it = side.streams.find(info.index);
    return it != side.streams.end() && it->second.device == PA_INVALID_INDEX &&
           FromAlsaPlugin(info);
}

// A stream of the library's that left its device: back there while the device is there
// (pipewire-pulse accepts a move to a device that is gone), else ended; one that keeps being
// moved away is ended too.
void Pulse::Restore(pa_context* c, up_direction stream, uint32_t index, Tracked& t) {
    pa_operation* op = nullptr;
    if (++t.movesBack <= kMovesBack) {
        void* cookie = Cookie(stream, index);
        op = stream == up_direction::output
                 ? pa_context_get_sink_info_by_index(c, t.device, &Pulse::OnHomeSink, cookie)
                 : pa_context_get_source_info_by_index(c, t.device, &Pulse::OnHomeSource, cookie);
    }
    if (op) {
        pa_operation_unref(op);
    } else {
        End(c, stream, index);
    }
}

// The stream a callback is about: its index, and whether it is a sink-input (plays).
void* Pulse::Cookie(up_direction stream, uint32_t index) {
    const uintptr_t sinkInput = stream == up_direction::output ? 1 : 0;
    return reinterpret_cast<void*>((static_cast<uintptr_t>(index) << 1) | sinkInput);
}
up_direction Pulse::CookieStream(void* cookie) {
    return (reinterpret_cast<uintptr_t>(cookie) & 1) != 0 ? up_direction::output
                                                          : up_direction::input;
}
uint32_t Pulse::CookieIndex(void* cookie) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cookie) >> 1);
}

// Moves the stream to the device; ended when the move cannot be made.
void Pulse::MoveTo(pa_context* c, up_direction stream, uint32_t index, uint32_t device) {
    void* cookie = Cookie(stream, index);
    pa_operation* op =
        stream == up_direction::output
            ? pa_context_move_sink_input_by_index(c, index, device, &Pulse::OnMovedBack, cookie)
            : pa_context_move_source_output_by_index(c, index, device, &Pulse::OnMovedBack, cookie);
    if (op) {
        pa_operation_unref(op);
    } else {
        End(c, stream, index);
    }
}

void Pulse::OnHome(pa_context* c, bool present, int eol, void* cookie) {
    const up_direction stream = CookieStream(cookie);
    const uint32_t index = CookieIndex(cookie);
    if (eol < 0) {
        End(c, stream, index);
        return;
    }
    if (!present) return;  // the end of the answer
    Pulse& pulse = Instance();
    auto& all = pulse.SideOf(stream).streams;
    auto it = all.find(index);
    if (it != all.end()) MoveTo(c, stream, index, it->second.device);
}
void Pulse::OnHomeSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie) {
    OnHome(c, eol == 0 && info, eol, cookie);
}
void Pulse::OnHomeSource(pa_context* c, const pa_source_info* info, int eol, void* cookie) {
    OnHome(c, eol == 0 && info, eol, cookie);
}

void Pulse::OnMovedBack(pa_context* c, int success, void* cookie) {
    if (!success) End(c, CookieStream(cookie), CookieIndex(cookie));
}

// Its read or write then fails, which ends the playback or recording.
void Pulse::End(pa_context* c, up_direction stream, uint32_t index) {
    NoteStreamLost();
    pa_operation* op = stream == up_direction::output
                           ? pa_context_kill_sink_input(c, index, nullptr, nullptr)
                           : pa_context_kill_source_output(c, index, nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

// pipewire-pulse shows a new stream unlinked until the session manager links it, and links
// it elsewhere when its device went away meanwhile; its target names the device it was
// opened on. A named target only: a number is a node's, not a device name.
const char* Pulse::NamedTarget(const pa_proplist* properties) {
    const char* target = pa_proplist_gets(properties, "target.object");
    if (!target || !*target || std::strspn(target, "0123456789") == std::strlen(target)) {
        return nullptr;
    }
    return target;
}
template <typename Info>
void Pulse::CheckTarget(pa_context* c, up_direction stream, const Info& info) {
    const char* target = NamedTarget(info.proplist);
    if (!target) return;
    void* cookie = Cookie(stream, info.index);
    pa_operation* op =
        stream == up_direction::output
            ? pa_context_get_sink_info_by_name(c, target, &Pulse::OnTargetSink, cookie)
            : pa_context_get_source_info_by_name(c, target, &Pulse::OnTargetSource, cookie);
    if (op) pa_operation_unref(op);
}

void Pulse::OnTarget(pa_context* c, uint32_t target, int eol, void* cookie) {
    const up_direction stream = CookieStream(cookie);
    const uint32_t index = CookieIndex(cookie);
    if (eol > 0) return;
    Pulse& pulse = Instance();
    auto& all = pulse.SideOf(stream).streams;
    auto it = all.find(index);
    if (it == all.end()) return;
    if (it->second.device == PA_INVALID_INDEX) {
        // Not linked yet, its device gone: killed now, PipeWire's ALSA plugin would hold its
        // writer for good, so the module gives the writer up instead.
        if (eol < 0) NoteStreamLost();
        return;
    }
    if (!it->second.guarded || it->second.device == target) return;
    if (eol < 0) {
        End(c, stream, index);
        return;
    }
    it->second.device = target;
    MoveTo(c, stream, index, target);
}
void Pulse::OnTargetSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie) {
    OnTarget(c, info ? info->index : PA_INVALID_INDEX, eol, cookie);
}
void Pulse::OnTargetSource(pa_context* c, const pa_source_info* info, int eol, void* cookie) {
    OnTarget(c, info ? info->index : PA_INVALID_INDEX, eol, cookie);
}

void Pulse::OnOutput(pa_context* c, const pa_source_output_info* info, int eol, void* self) {
    auto* pulse = static_cast<Pulse*>(self);
    if (eol != 0 || !info) return;
    bool moved = false, lost = false;
    Tracked* linked = pulse->Follow(pulse->outputs_, *info, info->source, &moved, &lost);
    if (lost) return End(c, up_direction::input, info->index);
    if (moved) Restore(c, up_direction::input, info->index, pulse->outputs_.streams[info->index]);
    if (pulse->Awaited(linked, pulse->outputs_, *info)) CheckTarget(c, up_direction::input, *info);
}

void Pulse::OnInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    auto* pulse = static_cast<Pulse*>(self);
    if (eol != 0 || !info) return;
    bool moved = false, lost = false;
    Tracked* linked = pulse->Follow(pulse->inputs_, *info, info->sink, &moved, &lost);
    if (lost) return End(c, up_direction::output, info->index);
    if (moved) Restore(c, up_direction::output, info->index, pulse->inputs_.streams[info->index]);
    if (pulse->Awaited(linked, pulse->inputs_, *info)) CheckTarget(c, up_direction::output, *info);
    if (!linked) return;
    // Every new stream of ours gets the session's level and mute, the defaults included: a
    // level the server restored for the application's name may be another process's.
    try {
        pulse->handovers_.push_back({info->index, info->volume});
    } catch (const std::bad_alloc&) {
        linked->handedOver = true;
        pulse->ForgetReads();
        return;
    }
    Handover* handover = &pulse->handovers_.back();
    pa_operation* op =
        pa_context_get_sink_info_by_index(c, info->sink, &Pulse::OnInputSink, handover);
    if (op) {
        pa_operation_unref(op);
    } else {
        linked->handedOver = true;
        pulse->ForgetReads();
        pulse->handovers_.pop_back();
    }
}

void Pulse::OnInputSink(pa_context* c, const pa_sink_info* info, int eol, void* data) {
    Pulse& pulse = Instance();
    auto* handover = static_cast<Handover*>(data);
    if (eol == 0 && info && info->name) {
        SessionState state;
        auto it = pulse.sessions_.find(info->name);
        if (it != pulse.sessions_.end()) state = it->second;
        // Requests on one connection are answered in order: a read after these sees them.
        pa_cvolume volume = WithLevel(handover->volume, state.level);
        if (pa_operation* op =
                pa_context_set_sink_input_volume(c, handover->input, &volume, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        if (pa_operation* op =
                pa_context_set_sink_input_mute(c, handover->input, state.muted, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        return;
    }
    auto tracked = pulse.inputs_.streams.find(handover->input);
    if (tracked != pulse.inputs_.streams.end()) tracked->second.handedOver = true;
    pulse.ForgetReads();
    pulse.handovers_.remove_if([handover](const Handover& h) { return &h == handover; });
}
}  // namespace pulse
