// The endpoint services over PulseAudio: sinks are render endpoints and sources (monitors aside)
// capture endpoints, named by their sink or source name. One connection on a threaded main loop
// serves the process; every call holds the loop's lock, so calls from different threads are
// serialised, and waits for the server at most a second. A process's session on a sink is its
// sink-inputs there: a level or mute set for it is kept and given to every sink-input the process
// opens on that sink later (the loop watches for new sink-inputs).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "port/common/os_endpoints.h"
#include "port/endpoints.h"
#include "port/posix/pulse_connection.h"
#include "port/posix/pulse_streams.h"
#include "port/text.h"

using namespace pulse;

namespace {
// Gives false for a null id or one that up_text_to_narrow refuses, and then leaves *out as it was,
// so callers must test the result before using the name.
bool ToUtf8(const TvChar16* text, std::string* out) {
    char narrow[UP_NARROW_CAPACITY];
    if (!text || !up_text_to_narrow(text, narrow)) return false;
    *out = narrow;
    return true;
}

// Malformed bytes become U+FFFD.
up_text16 FromUtf8(const char* text) {
    // Decodes one sequence per round: the lead byte gives the number of continuation bytes, which
    // are folded in six bits at a time. For example C3 A9 has extra 1, c becomes 3, and (3 << 6) |
    // 0x29 gives U+00E9. A null text gives an empty result.
    up_text16 out;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c = *s;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A continuation byte with no lead before it, or a byte from F8 up, starts no sequence.
        // Just that byte is skipped, so decoding resumes at the next one.
        if (extra < 0) {
            out.push_back(0xFFFD);
            ++s;
            continue;
        }
        c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
        int taken = 0;
        // The terminating zero fails the continuation test, so a sequence cut short at the end of
        // the text stops here and is not read past.
        for (; taken < extra && (s[1 + taken] & 0xC0) == 0x80; ++taken) {
            c = (c << 6) | (s[1 + taken] & 0x3F);
        }
        // Steps over the lead and the continuation bytes that did match. A cut sequence thus
        // yields a single U+FFFD, and the byte that broke it is decoded afresh as a possible lead.
        s += 1 + taken;
        // The smallest code point that needs each number of extra bytes. Anything below it is an
        // overlong form: C0 80 decodes to 0 with extra 1, which is under 0x80 and so is refused.
        static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // F4 to F7 leads can still reach beyond U+10FFFF, and three-byte forms can spell
        // surrogates. Neither is a character, and a stray surrogate would make the UTF-16 result
        // malformed.
        if (taken < extra || c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
        } else if (c >= 0x10000) {
            // Code points above the first plane become a surrogate pair. U+1F600 less 0x10000 is
            // 0xF600; its upper bits give 0xD83D and its lower ten bits give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<TvChar16>(0xD800 + (c >> 10)));
            out.push_back(static_cast<TvChar16>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<TvChar16>(c));
        }
    }
    return out;
}

// One number for all channels: their average as a share of PA_VOLUME_NORM. The server allows
// volumes above the norm, so the result is capped at 1. A volume that is not valid, such as one
// with no channels, reads as 0.
float LevelOf(const pa_cvolume& volume) {
    if (!pa_cvolume_valid(&volume)) return 0.0f;
    double level = static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
    return static_cast<float>(std::min(level, 1.0));
}
}  // namespace

namespace pulse {
// Scales every channel by target / average, which keeps the balance between them. With channels at
// 65536 and 32768 the average is 49152; level 0.5 makes the target 32768, and the channels become
// 43690 and 21845.
pa_cvolume WithLevel(pa_cvolume volume, float level) {
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up as 0
    // and never reaches lround.
    if (!(level >= 0.0f)) level = 0.0f;
    if (level > 1.0f) level = 1.0f;
    auto target =
        static_cast<pa_volume_t>(std::lround(level * static_cast<double>(PA_VOLUME_NORM)));
    pa_volume_t average = pa_cvolume_avg(&volume);
    // A silent volume has no balance to scale and would divide by zero, so all channels get the
    // target alike. It follows that a balance does not survive being set to level 0.
    if (average == 0) {
        pa_cvolume_set(&volume, volume.channels, target);
        return volume;
    }
    for (unsigned i = 0; i < volume.channels; ++i) {
        // The product is taken in 64 bits, as two 32-bit volumes multiplied would overflow 32. The
        // division can still give more than PA_VOLUME_MAX when one channel is far above the
        // average, hence the cap below.
        uint64_t v = static_cast<uint64_t>(volume.values[i]) * target / average;
        volume.values[i] = static_cast<pa_volume_t>(std::min<uint64_t>(v, PA_VOLUME_MAX));
    }
    return volume;
}
}  // namespace pulse

namespace {
// Serves both pa_sink_info and pa_source_info, which name these fields alike. The strings are
// copied because the library's info is good only during its callback. The monitor flag is left for
// OnSource to set, as a sink has no such field.
template <typename Info>
Device DeviceOf(const Info& info) {
    Device d;
    d.name = info.name ? info.name : "";
    if (const char* text = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_DESCRIPTION)) {
        d.hasDescription = true;
        d.description = text;
    }
    d.index = info.index;
    d.volume = info.volume;
    d.muted = info.mute;
    d.channels = info.sample_spec.channels;
    return d;
}

// Filled by OnSink or OnSource on the loop's thread while the caller sits in Call::Wait. It lives
// on the caller's stack, and its address is the callback's data pointer.
struct DeviceQuery {
    std::vector<Device> devices;
    bool failed = false;
};

// The library calls this once per sink with eol 0, then once more without an entry: eol is
// positive at the end of the list and negative on an error.
void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<DeviceQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    q->devices.push_back(DeviceOf(*info));
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<DeviceQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    Device d = DeviceOf(*info);
    // Each sink also has a source that plays back what it renders. The flag lets FindDevice and
    // ListDevices leave those out of the capture endpoints.
    d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    q->devices.push_back(std::move(d));
}

// The process's own clients on the server.
struct ClientQuery {
    std::string pid;
    // A set, since one process can hold several connections and the server counts each as a client
    // of its own.
    std::set<uint32_t> ours;
    bool failed = false;
};

void OnClientOfQuery(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* q = static_cast<ClientQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    if (NamesProcess(info->proplist, q->pid)) q->ours.insert(info->index);
}

// What OnInputOfQuery needs to pick out the process's streams, and what it collects. The client
// set is borrowed from the caller's ClientQuery, which has to outlive the query.
struct InputQuery {
    uint32_t sink;
    std::string pid;
    const std::set<uint32_t>* clients;
    std::vector<Input> inputs;
    std::vector<uint32_t> linked;  // every one of ours on the sink, settled or not
};

void OnSuccess(pa_context*, int success, void* data) {
    *static_cast<int*>(data) = success;
}

// The sink or source of this name: 1 found, 0 none, -1 the call failed.
int FindDevice(Call& call, up_direction flow, const std::string& name, Device* out) {
    if (!call.context()) return -1;
    DeviceQuery q;
    // An unknown name arrives as an error in the callback, not as a failed wait. It leaves the
    // list empty, and so counts as none and not as a failed call.
    pa_operation* op =
        flow == up_direction::output
            ? pa_context_get_sink_info_by_name(call.context(), name.c_str(), &OnSink, &q)
            : pa_context_get_source_info_by_name(call.context(), name.c_str(), &OnSource, &q);
    if (!call.Wait(op)) return -1;
    // pipewire-pulse answers "X.monitor" with the sink X.
    if (q.devices.empty() || q.devices.front().monitor || q.devices.front().name != name) return 0;
    *out = q.devices.front();
    return 1;
}

bool ListDevices(Call& call, up_direction flow, std::vector<Device>* out) {
    if (!call.context()) return false;
    DeviceQuery q;
    pa_operation* op = flow == up_direction::output
                           ? pa_context_get_sink_info_list(call.context(), &OnSink, &q)
                           : pa_context_get_source_info_list(call.context(), &OnSource, &q);
    // Nothing is appended to *out until the whole list has arrived, so a failure here never leaves
    // the caller with part of a list.
    if (!call.Wait(op) || q.failed) return false;
    for (Device& d : q.devices) {
        if (!d.monitor) out->push_back(std::move(d));
    }
    return true;
}

void OnInputOfQuery(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* q = static_cast<InputQuery*>(data);
    if (eol != 0 || !info) return;
    if (info->sink != q->sink || !IsOurs(*info, q->pid, *q->clients)) return;
    q->linked.push_back(info->index);
    // Until the loop has handed the session over, the level is the session's, not the server's.
    if (Pulse::Instance().Settled(info->index)) {
        q->inputs.push_back({info->index, info->volume, info->mute});
    }
}

// The process's sink-inputs on the sink: in *settled those that carry the session's level and
// mute, in *linked all of them.
bool OurInputs(Call& call, uint32_t sink, std::vector<Input>* settled,
               std::vector<uint32_t>* linked = nullptr) {
    if (!call.context()) return false;
    // Clients are asked for first because a sink-input is recognised as the process's own partly
    // through the client it belongs to; OnInputOfQuery needs the full set when its entries arrive.
    ClientQuery clients{Pulse::Instance().pid(), {}, false};
    if (!call.Wait(pa_context_get_client_info_list(call.context(), &OnClientOfQuery, &clients)) ||
        clients.failed) {
        return false;
    }
    InputQuery q{sink, Pulse::Instance().pid(), &clients.ours, {}, {}};
    if (!call.Wait(pa_context_get_sink_input_info_list(call.context(), &OnInputOfQuery, &q))) {
        return false;
    }
    *settled = std::move(q.inputs);
    if (linked) *linked = std::move(q.linked);
    return true;
}

// FindDevice, answered from the reads kept since the last event where it can be.
int KeptDevice(Call& call, up_direction flow, const std::string& name, Device* out) {
    // Checked before the kept reads, so that without a connection the answer is -1 even for a
    // device that was read earlier.
    if (!call.context()) return -1;
    Pulse& pulse = Pulse::Instance();
    if (Pulse::Reads* reads = pulse.reads()) {
        auto it = reads->devices.find({flow, name});
        if (it != reads->devices.end()) {
            // A name known to be absent is kept as well, with 0 for its result. *out is then left
            // alone.
            if (it->second.first == 1) *out = it->second.second;
            return it->second.first;
        }
    }
    // The loop can handle events while FindDevice waits, and the answer may then be older than the
    // event. It is kept only if the epoch is still the one noted here, and reads() is asked again
    // since its earlier result may no longer hold.
    const uint64_t epoch = pulse.readEpoch();
    int found = FindDevice(call, flow, name, out);
    Pulse::Reads* reads = pulse.reads();
    if (found >= 0 && reads && pulse.readEpoch() == epoch) {
        // Keeping the answer only saves a later question. If memory runs out the caller still gets
        // found and *out.
        try {
            reads->devices[{flow, name}] = {found, found == 1 ? *out : Device{}};
            if (found == 1 && flow == up_direction::output) reads->sinkIndexes[name] = out->index;
        } catch (const std::bad_alloc&) {
        }
    }
    return found;
}

// A sink's index, kept through the changes of its level and mute: 1 found, 0 not, -1 no answer.
int KeptSinkIndex(Call& call, const std::string& name, uint32_t* index) {
    if (!call.context()) return -1;
    if (Pulse::Reads* reads = Pulse::Instance().reads()) {
        auto it = reads->sinkIndexes.find(name);
        if (it != reads->sinkIndexes.end()) {
            *index = it->second;
            return 1;
        }
    }
    // No index is kept, so the whole device is read. KeptDevice notes the index of a sink as it
    // keeps the server's answer, which lets the next call return above.
    Device d;
    const int found = KeptDevice(call, up_direction::output, name, &d);
    if (found == 1) *index = d.index;
    return found;
}

// OurInputs' settled streams, answered from the kept reads where it can be.
bool KeptInputs(Call& call, uint32_t sink, std::vector<Input>* settled) {
    if (!call.context()) return false;
    Pulse& pulse = Pulse::Instance();
    if (Pulse::Reads* reads = pulse.reads()) {
        auto it = reads->inputs.find(sink);
        if (it != reads->inputs.end()) {
            *settled = it->second;
            return true;
        }
    }
    // The same guard as in KeptDevice: a list read across an event is returned to this caller but
    // not kept for later ones.
    const uint64_t epoch = pulse.readEpoch();
    if (!OurInputs(call, sink, settled)) return false;
    Pulse::Reads* reads = pulse.reads();
    if (reads && pulse.readEpoch() == epoch) {
        try {
            reads->inputs[sink] = *settled;
        } catch (const std::bad_alloc&) {
        }
    }
    return true;
}

// success is a reference because OnSuccess writes it during the wait. Passed by value, it would
// still hold the 0 from before the call.
bool Succeeded(Call& call, pa_operation* op, const int& success) {
    return call.Wait(op) && success;
}

// The level and mute of a whole sink or source. It holds just the name, so each call looks the
// device up again, and one that has gone makes the call fail.
class PulseVolume : public up_volume_control {
  public:
    PulseVolume(up_direction flow, std::string name) : flow_(flow), name_(std::move(name)) {}

    int get_level(float* level) override {
        return Read([level](const Device& d) { *level = LevelOf(d.volume); });
    }
    int get_mute(int32_t* muted) override {
        return Read([muted](const Device& d) { *muted = d.muted ? 1 : 0; });
    }

    // The present volume is needed first, as WithLevel scales its channels to keep the balance.
    int set_level(float level) override {
        Call call(Pulse::Instance());
        Device d;
        if (KeptDevice(call, flow_, name_, &d) != 1) return UP_ENDPOINT_FAILED;
        pa_cvolume volume = WithLevel(d.volume, level);
        // Starts as failure and stays so unless the server confirms the change.
        int success = 0;
        pa_operation* op = flow_ == up_direction::output
                               ? pa_context_set_sink_volume_by_name(call.context(), name_.c_str(),
                                                                    &volume, &OnSuccess, &success)
                               : pa_context_set_source_volume_by_name(
                                     call.context(), name_.c_str(), &volume, &OnSuccess, &success);
        bool ok = Succeeded(call, op, success);
        Pulse::Instance().ForgetDeviceRead(flow_, name_);  // its change event may be on its way
        return ok ? 0 : UP_ENDPOINT_FAILED;
    }

    // Unlike the level, a mute does not depend on the present state, so the device is not read
    // first; an unknown name shows up as the server's refusal.
    int set_mute(int32_t muted) override {
        Call call(Pulse::Instance());
        if (!call.context()) return UP_ENDPOINT_UNREACHABLE;
        int success = 0;
        int flag = muted ? 1 : 0;
        pa_operation* op = flow_ == up_direction::output
                               ? pa_context_set_sink_mute_by_name(call.context(), name_.c_str(),
                                                                  flag, &OnSuccess, &success)
                               : pa_context_set_source_mute_by_name(call.context(), name_.c_str(),
                                                                    flag, &OnSuccess, &success);
        bool ok = Succeeded(call, op, success);
        // Dropped even after a failure: an answer that did not come in time does not prove the
        // server left the device unchanged.
        Pulse::Instance().ForgetDeviceRead(flow_, name_);  // its change event may be on its way
        return ok ? 0 : UP_ENDPOINT_FAILED;
    }

  private:
    template <typename Take>
    int Read(Take take) {
        // The Call lives until the function returns, so the lock is held through the lookup and
        // take.
        Call call(Pulse::Instance());
        Device d;
        int found = KeptDevice(call, flow_, name_, &d);
        if (found < 0) return UP_ENDPOINT_UNREACHABLE;
        if (found == 0) return UP_ENDPOINT_FAILED;
        take(d);
        return 0;
    }

    up_direction flow_;
    std::string name_;
};

// The process's sink-inputs on one sink, with what was asked of them kept for the next ones.
class PulseSession : public up_volume_control {
  public:
    explicit PulseSession(std::string sink) : sink_(std::move(sink)) {}

    int get_level(float* level) override {
        // With several streams on the sink the first one answers for all. With none, the level
        // kept for the session is given, so a level set before any stream opens reads back as it
        // was set.
        return Read([level](const SessionState& s, const std::vector<Input>& live) {
            *level = live.empty() ? s.level : LevelOf(live.front().volume);
        });
    }
    int get_mute(int32_t* muted) override {
        return Read([muted](const SessionState& s, const std::vector<Input>& live) {
            *muted = live.empty() ? s.muted : (live.front().muted ? 1 : 0);
        });
    }

    int set_level(float level) override {
        // Clamped here as well as in WithLevel, because this value is also stored in the session
        // and get_level returns it as it stands when no stream is live.
        if (!(level >= 0.0f)) level = 0.0f;
        if (level > 1.0f) level = 1.0f;
        return Write(
            [level](SessionState& s) {
                s.levelSet = true;
                // Stored along with levelSet, which tells a level that was asked for from the
                // default of a new SessionState.
                s.level = level;
            },
            [level](pa_context* c, const Input& in, int* success) {
                // Each stream is scaled from its own volume, so streams with different balances
                // keep them while their averages meet at the same level.
                pa_cvolume volume = WithLevel(in.volume, level);
                return pa_context_set_sink_input_volume(c, in.index, &volume, &OnSuccess, success);
            });
    }

    int set_mute(int32_t muted) override {
        int flag = muted ? 1 : 0;
        return Write(
            [flag](SessionState& s) {
                s.muteSet = true;
                s.muted = flag;
            },
            [flag](pa_context* c, const Input& in, int* success) {
                return pa_context_set_sink_input_mute(c, in.index, flag, &OnSuccess, success);
            });
    }

  private:
    template <typename Take>
    int Read(Take take) {
        Call call(Pulse::Instance());
        Device sink;
        std::vector<Input> live;
        int found = KeptDevice(call, up_direction::output, sink_, &sink);
        if (found < 0) return UP_ENDPOINT_UNREACHABLE;
        if (found == 0 || !KeptInputs(call, sink.index, &live)) return UP_ENDPOINT_FAILED;
        // A sink for which nothing was ever set has no entry. The defaults of SessionState then
        // answer, and reading does not create one.
        SessionState state;
        auto it = Pulse::Instance().sessions().find(sink_);
        if (it != Pulse::Instance().sessions().end()) state = it->second;
        take(state, live);
        return 0;
    }

    // Keep records the wish in the session, then apply sends it to each live stream. With no live
    // stream the call succeeds on the record alone.
    template <typename Keep, typename Apply>
    int Write(Keep keep, Apply apply) {
        Call call(Pulse::Instance());
        Device sink;
        std::vector<Input> live;
        // The kept streams are enough: one that is not settled yet takes the session's level
        // and mute, as kept here, when the loop hands them over.
        int found = KeptSinkIndex(call, sink_, &sink.index);
        if (found < 0) return UP_ENDPOINT_UNREACHABLE;
        if (found == 0 || !KeptInputs(call, sink.index, &live)) return UP_ENDPOINT_FAILED;
        // Recorded before any stream is touched, so a stream that the loop hands over during the
        // waits below already gets the new value. The record also stays when a later step fails.
        keep(Pulse::Instance().sessions()[sink_]);
        // The live list is a copy, so dropping the kept reads does not disturb the loop that
        // follows.
        Pulse::Instance().ForgetInputReads();
        for (const Input& in : live) {
            int success = 0;
            // The connection can be lost during the previous stream's wait, so the context is
            // fetched anew each time. The first failure ends the loop; streams already changed
            // keep the new value.
            if (!call.context() || !Succeeded(call, apply(call.context(), in, &success), success)) {
                return UP_ENDPOINT_FAILED;
            }
        }
        return 0;
    }

    std::string sink_;
};

class PulseSessions : public up_session_manager {
  public:
    PulseSessions(up_direction flow, std::string name) : flow_(flow), name_(std::move(name)) {}
    // Only a sink has a session of the process here; the capture side has none to offer.
    std::unique_ptr<up_volume_control> process_session() override {
        if (flow_ != up_direction::output) return nullptr;
        return std::unique_ptr<up_volume_control>(new (std::nothrow) PulseSession(name_));
    }

  private:
    up_direction flow_;
    std::string name_;
};

class PulseEndpoint : public up_endpoint {
  public:
    // The initialiser of id_ reads name_, not the parameter, which has been moved from by then.
    // This relies on name_ being declared before id_. The UTF-8 name is kept for server calls and
    // the converted id is what callers see.
    PulseEndpoint(up_direction flow, std::string name)
        : flow_(flow), name_(std::move(name)), id_(FromUtf8(name_.c_str())) {}
    const up_text16& id() const override { return id_; }
    up_direction flow() const override { return flow_; }
    std::unique_ptr<up_volume_control> activate_volume() override {
        return std::unique_ptr<up_volume_control>(new (std::nothrow) PulseVolume(flow_, name_));
    }
    std::unique_ptr<up_session_manager> activate_sessions() override {
        return std::unique_ptr<up_session_manager>(new (std::nothrow) PulseSessions(flow_, name_));
    }

  private:
    up_direction flow_;
    std::string name_;
    up_text16 id_;
};

// A sink first, as names are unique across sinks and sources: 1 found, 0 none, -1 failed.
int Locate(Call& call, const std::string& name, up_direction* flow) {
    Device d;
    // A failed call is returned at once, as is a find. Only a definite absence among the sinks
    // leads on to the sources.
    int found = KeptDevice(call, up_direction::output, name, &d);
    if (found != 0) {
        *flow = up_direction::output;
        return found;
    }
    *flow = up_direction::input;
    return KeptDevice(call, up_direction::input, name, &d);
}

class PulseServices : public up_endpoint_services {
  public:
    int prepare_thread() override { return 0; }

    int default_endpoint(up_direction flow, up_text16* id) override {
        // Cleared first, so the id is empty on every result but 0.
        id->clear();
        try {
            Call call(Pulse::Instance());
            std::string name;
            int rc = DefaultName(call, flow, &name);
            if (rc == 0) *id = FromUtf8(name.c_str());
            return rc;
        } catch (const std::bad_alloc&) {
            return UP_ENDPOINT_FAILED;
        }
    }

    int active_endpoints(std::vector<up_endpoint_info>* endpoints) override {
        endpoints->clear();
        try {
            Call call(Pulse::Instance());
            if (!call.context()) return UP_ENDPOINT_UNREACHABLE;
            // Sinks come first, then sources. A failure in either list empties the result, so
            // callers get both directions or nothing.
            for (up_direction flow : {up_direction::output, up_direction::input}) {
                std::vector<Device> devices;
                if (!ListDevices(call, flow, &devices)) {
                    endpoints->clear();
                    return UP_ENDPOINT_FAILED;
                }
                for (const Device& d : devices) {
                    up_endpoint_info info;
                    info.id = FromUtf8(d.name.c_str());
                    info.flow = flow;
                    info.hasFriendlyName = d.hasDescription;
                    info.friendlyName = FromUtf8(d.description.c_str());
                    endpoints->push_back(std::move(info));
                }
            }
            return 0;
        } catch (const std::bad_alloc&) {
            endpoints->clear();
            return UP_ENDPOINT_FAILED;
        }
    }

    std::unique_ptr<up_endpoint> open_endpoint(const TvChar16* id) override {
        try {
            std::string name;
            // A null result covers an id that cannot be converted, a name that no device has and a
            // server that gave no answer; the caller cannot tell them apart.
            if (!ToUtf8(id, &name)) return nullptr;
            Call call(Pulse::Instance());
            up_direction flow = up_direction::output;
            if (Locate(call, name, &flow) != 1) return nullptr;
            return std::unique_ptr<up_endpoint>(new PulseEndpoint(flow, name));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    std::unique_ptr<up_endpoint> open_default_endpoint(up_direction flow) override {
        try {
            Call call(Pulse::Instance());
            std::string name;
            if (DefaultName(call, flow, &name) != 0) return nullptr;
            return std::unique_ptr<up_endpoint>(new PulseEndpoint(flow, name));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    void set_default_endpoint(const TvChar16* id) override {
        try {
            std::string name;
            if (!ToUtf8(id, &name)) return;
            Call call(Pulse::Instance());
            up_direction flow = up_direction::output;
            // The lookup is what decides between the sink and the source call, since the id itself
            // does not say which kind it names.
            if (Locate(call, name, &flow) != 1) return;
            pa_operation* op =
                flow == up_direction::output
                    ? pa_context_set_default_sink(call.context(), name.c_str(), nullptr, nullptr)
                    : pa_context_set_default_source(call.context(), name.c_str(), nullptr, nullptr);
            Pulse::Instance().ForgetDefaults();
            call.Wait(op);
        } catch (const std::bad_alloc&) {
        }
    }

    void rest() override { Pulse::Instance().Rest(); }

    int64_t stream_lost_ms_ago() override {
        // Read once into a local, so the test for 0 and the subtraction use the same moment even
        // if another thread records a loss in between. Zero means none was recorded, and gives -1.
        Clock::rep at = g_streamLostAt;
        if (at == 0) return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now() - Clock::time_point(Clock::duration(at)))
            .count();
    }

    bool hangs() override {
        try {
            Call call(Pulse::Instance());
            // Without a connection (refused, or the pause after a failed try) the last try tells.
            if (!call.context()) return Pulse::Instance().hung();
            ServerDefaults defaults;
            // Both parts are needed: a question that fails for another reason is not a hang, and
            // an answer that arrives settles the matter whatever happened before.
            return !Defaults(call, &defaults) && Pulse::Instance().hung();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

  private:
    // 0 and the name, 1 no default (or only a monitor), negative when the server cannot tell.
    static int DefaultName(Call& call, up_direction flow, std::string* name) {
        if (!call.context()) return UP_ENDPOINT_UNREACHABLE;
        ServerDefaults defaults;
        if (!CurrentDefaults(call, &defaults)) return UP_ENDPOINT_FAILED;
        *name = flow == up_direction::output ? defaults.sink : defaults.source;
        if (name->empty()) return 1;
        Device d;
        // The server may name a default that is gone or is a monitor. KeptDevice gives 0 for both,
        // and the name is cleared so that no caller opens it.
        int found = KeptDevice(call, flow, *name, &d);
        if (found < 0) return UP_ENDPOINT_FAILED;
        if (found == 0) {
            name->clear();
            return 1;
        }
        return 0;
    }
};
}  // namespace

up_endpoint_services& up_os_endpoints() {
    static PulseServices* services = new PulseServices;  // never destroyed, like its connection
    return *services;
}

void up_pulse_library_streams(int delta) {
    try {
        Call call(Pulse::Instance());
        // The context is passed on as it is, null included, so the count is handed over even when
        // there is no connection.
        Pulse::Instance().CountLibraryStreams(call.context(), delta);
    } catch (const std::bad_alloc&) {
    }
}

// Gives 0 with the list, 1 when there is no connection and -1 when a question to the server
// failed. The list is empty in the last two cases, though *pipewire may already be set when
// listing fails.
int up_pulse_devices(std::vector<up_pulse_device>* devices, bool* pipewire) {
    devices->clear();
    *pipewire = false;
    try {
        Call call(Pulse::Instance(), true);
        if (!call.context()) return 1;
        ServerDefaults server;
        if (!Defaults(call, &server)) return -1;
        *pipewire = server.pipewire;
        for (up_direction flow : {up_direction::input, up_direction::output}) {
            std::vector<Device> listed;
            if (!ListDevices(call, flow, &listed)) {
                devices->clear();
                return -1;
            }
            // Ordered by the server's index within each direction, so the result does not depend
            // on the order in which the server lists its devices.
            std::sort(listed.begin(), listed.end(),
                      [](const Device& a, const Device& b) { return a.index < b.index; });
            for (Device& d : listed) {
                up_pulse_device device;
                device.direction = flow;
                device.name = std::move(d.name);
                // The fallback reads device.name because d.name was emptied by the move just
                // above; swapping the two lines would break it.
                device.description = d.hasDescription ? std::move(d.description) : device.name;
                device.channels = d.channels;
                devices->push_back(std::move(device));
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        devices->clear();
        return -1;
    }
}

uint64_t up_pulse_device_generation(bool settle) {
    try {
        Call call(Pulse::Instance(), true);
        // One round trip: every event the server sent before it has then been counted.
        if (settle && call.context()) {
            // The callback is empty because the reply's content does not matter, only its place in
            // the stream of messages. Without settle this step is skipped, and an event still on
            // its way is missed until a later look.
            call.Wait(pa_context_get_server_info(
                call.context(), [](pa_context*, const pa_server_info*, void*) {}, nullptr));
        }
        return Pulse::Instance().deviceGeneration();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
