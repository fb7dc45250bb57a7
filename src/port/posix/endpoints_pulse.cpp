// The endpoint services over PulseAudio: sinks are render endpoints and sources (monitors aside)
// capture endpoints, named by their sink or source name. One connection on a threaded main loop
// serves the process; every call holds the loop's lock, so calls from different threads are
// serialised, and waits for the server at most a second. A process's session on a sink is its
// sink-inputs there: a level or mute set for it is kept and given to every sink-input the process
// opens on that sink later (the loop watches for new sink-inputs).
//
// A stream is the process's when it or its client carries the process id: PipeWire's own ALSA
// plugin sets none on the stream, but PipeWire names every client's process from its socket.
// The library's streams stay on the device they were first linked to: one that the server moves
// elsewhere is moved back, and ended when its device is gone, as an unplugged endpoint ends a
// stream on Windows.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "port/common/os_endpoints.h"
#include "port/endpoints.h"
#include "port/posix/pulse_streams.h"
#include "port/text.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kCallLimit = std::chrono::milliseconds(1000);
constexpr auto kReconnectPause = std::chrono::milliseconds(1000);
constexpr auto kWakeSlice = std::chrono::milliseconds(100);
// How often, at most, the defaults are checked on a connection made for it (CurrentDefaults):
// pipewire-pulse builds a whole view of the graph for every new client. The server's event of a
// change asks for the next check at once; the timed one stays, as that event is missed with the
// update (a default moved while idle is acted on by the next poll).
constexpr auto kDefaultsCheckEvery = std::chrono::milliseconds(1000);
constexpr auto kDefaultsCheckLimit = std::chrono::milliseconds(250);
// A stream that the server keeps moving away is ended rather than fought over.
constexpr int kMovesBack = 3;

bool ToUtf8(const TvChar16* text, std::string* out) {
    char narrow[UP_NARROW_CAPACITY];
    if (!text || !up_text_to_narrow(text, narrow)) return false;
    *out = narrow;
    return true;
}

// Malformed bytes become U+FFFD.
up_text16 FromUtf8(const char* text) {
    up_text16 out;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c = *s;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0) {
            out.push_back(0xFFFD);
            ++s;
            continue;
        }
        c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
        int taken = 0;
        for (; taken < extra && (s[1 + taken] & 0xC0) == 0x80; ++taken) {
            c = (c << 6) | (s[1 + taken] & 0x3F);
        }
        s += 1 + taken;
        static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (taken < extra || c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
        } else if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<TvChar16>(0xD800 + (c >> 10)));
            out.push_back(static_cast<TvChar16>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<TvChar16>(c));
        }
    }
    return out;
}

float LevelOf(const pa_cvolume& volume) {
    if (!pa_cvolume_valid(&volume)) return 0.0f;
    double level = static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
    return static_cast<float>(std::min(level, 1.0));
}

// Keeps the balance between channels; the average becomes the level.
pa_cvolume WithLevel(pa_cvolume volume, float level) {
    if (!(level >= 0.0f)) level = 0.0f;
    if (level > 1.0f) level = 1.0f;
    auto target =
        static_cast<pa_volume_t>(std::lround(level * static_cast<double>(PA_VOLUME_NORM)));
    pa_volume_t average = pa_cvolume_avg(&volume);
    if (average == 0) {
        pa_cvolume_set(&volume, volume.channels, target);
        return volume;
    }
    for (unsigned i = 0; i < volume.channels; ++i) {
        uint64_t v = static_cast<uint64_t>(volume.values[i]) * target / average;
        volume.values[i] = static_cast<pa_volume_t>(std::min<uint64_t>(v, PA_VOLUME_MAX));
    }
    return volume;
}

// A sink or a source as the server describes it.
struct Device {
    std::string name;
    bool hasDescription = false;
    std::string description;
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
    int muted = 0;
    bool monitor = false;
    uint32_t channels = 0;
};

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

struct DeviceQuery {
    std::vector<Device> devices;
    bool failed = false;
};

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
    d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    q->devices.push_back(std::move(d));
}

struct Input {
    uint32_t index;
    pa_cvolume volume;
    int muted;
};

bool NamesProcess(const pa_proplist* props, const std::string& pid) {
    const char* owner = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (owner && pid == owner) return true;
    const char* peer = pa_proplist_gets(props, "pipewire.sec.pid");
    return peer && pid == peer;
}

// The process's own clients on the server.
struct ClientQuery {
    std::string pid;
    std::set<uint32_t> ours;
    bool failed = false;
};

void OnClientOfQuery(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* q = static_cast<ClientQuery*>(data);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !info) return;
    if (NamesProcess(info->proplist, q->pid)) q->ours.insert(info->index);
}

template <typename Info>
bool IsOurs(const Info& info, const std::string& pid, const std::set<uint32_t>& clients) {
    return NamesProcess(info.proplist, pid) ||
           (info.client != PA_INVALID_INDEX && clients.count(info.client) != 0);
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

struct InputQuery {
    uint32_t sink;
    std::string pid;
    const std::set<uint32_t>* clients;
    std::vector<Input> inputs;
    std::vector<uint32_t> linked;  // every one of ours on the sink, settled or not
};

// When a stream of the process last lost its device (0 never); read without the loop's lock.
std::atomic<Clock::rep> g_streamLostAt{0};
void NoteStreamLost() {
    g_streamLostAt = Clock::now().time_since_epoch().count();
}

struct ServerDefaults {
    std::string sink;
    std::string source;
    bool pipewire = false;
};

void OnServer(pa_context*, const pa_server_info* info, void* data) {
    auto* d = static_cast<ServerDefaults*>(data);
    if (!info) return;
    d->sink = info->default_sink_name ? info->default_sink_name : "";
    d->source = info->default_source_name ? info->default_source_name : "";
    d->pipewire = info->server_name && std::strstr(info->server_name, "PipeWire");
}

// A context named for the library, on the given loop; null when out of memory.
pa_context* NewContext(pa_mainloop_api* api) {
    pa_proplist* props = pa_proplist_new();
    if (props) pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tonvela");
    pa_context* context = pa_context_new_with_proplist(api, "Tonvela", props);
    if (props) pa_proplist_free(props);
    return context;
}

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextEnd {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

// The server's defaults as a connection made now sees them. pipewire-pulse keeps a per-client
// copy of the defaults, and a long-lived connection can miss an update to it for seconds on end
// (seen with 0.3.65 and WirePlumber 0.4, on a quiet connection of another process too), while a
// new connection reads them right. Every wait ends by the deadline.
bool OneShotDefaults(Clock::time_point deadline, ServerDefaults* out) {
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return false;
    pa_context* raw = NewContext(pa_mainloop_get_api(loop.get()));
    if (!raw) return false;
    std::unique_ptr<pa_context, ContextEnd> context(raw);
    if (pa_context_connect(raw, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Turns the loop until `finished` holds; false when the connection failed or time ran out.
    auto runUntil = [&](auto finished) {
        while (!finished()) {
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(raw)) || left.count() <= 0 ||
                pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
                return false;
            }
        }
        return true;
    };
    if (!runUntil([raw] { return pa_context_get_state(raw) == PA_CONTEXT_READY; })) return false;
    ServerDefaults fresh;
    pa_operation* op = pa_context_get_server_info(raw, &OnServer, &fresh);
    if (!op) return false;
    bool done = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    done = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (done) *out = std::move(fresh);
    return done;
}

void OnSuccess(pa_context*, int success, void* data) {
    *static_cast<int*>(data) = success;
}

// What the process asked of its session on one sink.
struct SessionState {
    bool levelSet = false;
    float level = 1.0f;
    bool muteSet = false;
    int32_t muted = 0;
};

class Pulse {
  public:
    Pulse() : pid_(std::to_string(getpid())) {}
    // Never destroyed (see Instance). The loop and its thread are made by the first call and
    // ended by Rest.

    // Ends the connection and the loop's thread while no call runs and none of the module's
    // streams is open: a host that has ended the module keeps nothing of it running. The next
    // call starts them again.
    void Rest() {
        std::lock_guard<std::mutex> hold(life_);
        if (!loop_ || callsInFlight_ > 0) return;
        pa_threaded_mainloop_lock(loop_);
        const bool busy = libraryStreams_ > 0 || !handovers_.empty();
        if (!busy) Drop(false);
        pa_threaded_mainloop_unlock(loop_);
        if (busy) return;
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    static Pulse& Instance() {
        static Pulse* pulse = new Pulse;
        return *pulse;
    }

    // One call to the server: holds the loop's lock and bounds every wait by one deadline.
    class Call {
      public:
        // An eager call asks whether a server is there at all: it tries at once after a refused
        // connection instead of keeping the pause that spares idle calls.
        explicit Call(Pulse& pulse, bool eager = false)
            : pulse_(pulse), deadline_(Clock::now() + kCallLimit), loop_(pulse.Enter()) {
            if (loop_) pa_threaded_mainloop_lock(loop_);
            context_ = loop_ ? pulse_.Ready(*this, eager) : nullptr;
        }
        ~Call() {
            if (loop_) pa_threaded_mainloop_unlock(loop_);
            pulse_.Leave();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        pa_context* context() const { return context_; }
        Clock::time_point deadline() const { return deadline_; }

        // Waits for the operation to finish; false when it failed, the connection broke or the
        // deadline passed (the operation is then cancelled, and the connection dropped).
        bool Wait(pa_operation* op) {
            if (!op) return false;
            pa_operation_set_state_callback(op, &Pulse::Wake, loop_);
            bool done =
                WaitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
            if (done) pulse_.hung_ = false;
            if (!done || pa_operation_get_state(op) != PA_OPERATION_DONE) {
                pa_operation_set_state_callback(op, nullptr, nullptr);
                pa_operation_cancel(op);
                pa_operation_unref(op);
                if (!done) pulse_.Drop(true);
                context_ = nullptr;
                return false;
            }
            pa_operation_unref(op);
            return true;
        }

        // Waits, the lock released meanwhile, until `ready` holds or the deadline passes.
        // The timer is set again only once its slice has passed: each change of it from here
        // wakes the loop's thread.
        template <typename Ready>
        bool WaitUntil(Ready ready) {
            if (ready()) return true;
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
            pa_time_event* timer = nullptr;
            Clock::time_point sliceEnd{};
            bool ok = true;
            while (!ready()) {
                const Clock::time_point now = Clock::now();
                auto left = deadline_ - now;
                if (left <= Clock::duration::zero() || !pulse_.Alive()) {
                    // Out of time with the connection still up: the server does not answer.
                    pulse_.hung_ = pulse_.Alive();
                    ok = false;
                    break;
                }
                if (!timer || now >= sliceEnd) {
                    auto slice = std::min<Clock::duration>(left, kWakeSlice);
                    sliceEnd = now + slice;
                    timeval when{};
                    pa_gettimeofday(&when);
                    pa_timeval_add(
                        &when,
                        static_cast<pa_usec_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(slice).count()));
                    if (timer) {
                        api->time_restart(timer, &when);
                    } else {
                        timer = api->time_new(api, &when, &Pulse::Tick, loop_);
                    }
                }
                pa_threaded_mainloop_wait(loop_);
            }
            if (timer) api->time_free(timer);
            return ok;
        }

      private:
        Pulse& pulse_;
        Clock::time_point deadline_;
        pa_threaded_mainloop* loop_;  // held by the call: Rest waits for it
        pa_context* context_ = nullptr;
    };

    const std::string& pid() const { return pid_; }
    // With the lock held: the last call ran out of time on a connection that was still up (the
    // server is stopped or wedged), and nothing has answered since.
    bool hung() const { return hung_; }
    // Guarded by the loop's lock, like everything the loop's callbacks touch.
    std::map<std::string, SessionState>& sessions() { return sessions_; }

    // With the lock held: whether a sink-input of ours has had the session's level and mute
    // (one the loop has not seen yet has not).
    bool Settled(uint32_t input) const {
        auto it = inputs_.streams.find(input);
        return it != inputs_.streams.end() && it->second.handedOver;
    }

    // With the lock held: what reads answered since the last event, valid only while the
    // subscription is in force (every change then comes as an event, sent ahead of any later
    // answer). A read keeps its answer only when no event came during it (same epoch).
    struct Reads {
        std::map<std::pair<up_direction, std::string>, std::pair<int, Device>> devices;
        std::map<uint32_t, std::vector<Input>> inputs;  // the settled ones of ours, by sink
        // A sink's index, which a change of its level or mute leaves as it is.
        std::map<std::string, uint32_t> sinkIndexes;
        bool hasDefaults = false;  // the server's event ends them
        ServerDefaults defaults;
    };
    Reads* reads() { return subscribed_ ? &reads_ : nullptr; }
    uint64_t readEpoch() const { return readEpoch_; }
    void ForgetReads() {
        ++readEpoch_;
        reads_.devices.clear();
        reads_.inputs.clear();
        reads_.sinkIndexes.clear();
        reads_.hasDefaults = false;
    }
    void ForgetDeviceRead(up_direction flow, const std::string& name) {
        ++readEpoch_;
        reads_.devices.erase({flow, name});
    }
    void ForgetDeviceReads(up_direction flow, uint32_t index) {
        ++readEpoch_;
        for (auto it = reads_.devices.begin(); it != reads_.devices.end();) {
            const bool that = it->first.first == flow && it->second.first == 1 &&
                              it->second.second.index == index;
            it = that ? reads_.devices.erase(it) : std::next(it);
        }
    }
    void ForgetInputReads() {
        ++readEpoch_;
        reads_.inputs.clear();
    }

    // With the lock held: what CurrentDefaults last saw on this connection and what it took as
    // the defaults then.
    struct DefaultsCheck {
        ServerDefaults seen;
        ServerDefaults taken;
        Clock::time_point checkedAt{};
        bool valid = false;
    };
    DefaultsCheck& defaultsCheck() { return defaultsCheck_; }
    void ForgetDefaults() { defaultsCheck_.valid = false; }

    // With the lock held: the count of signs that the device set changed.
    uint64_t deviceGeneration() const { return deviceGeneration_; }

    // With the lock held (a Call): the library opened (+1) or closed (-1) a stream.
    void CountLibraryStreams(pa_context* c, int delta) {
        libraryStreams_ = std::max(0, libraryStreams_ + delta);
        if (delta > 0 && c) Scan(c);
    }

  private:
    // A pending hand-over of the session's level and mute to a new sink-input.
    struct Handover {
        uint32_t input;
        pa_cvolume volume;
    };

    // One of the process's sink-inputs or source-outputs as the loop follows it.
    struct Tracked {
        uint32_t device = PA_INVALID_INDEX;  // where it was first linked
        bool guarded = false;                // the library's: kept on that device
        bool handedOver = false;             // sink-inputs: has the session's level and mute
        bool linkedAfterLoss = false;        // a device of its side went between its arrival and
                                             // its first link: the server may have moved it
        int movesBack = 0;
    };

    // One side's streams of ours, and how many of its devices went: the count as each stream of
    // any process arrived, kept until its first link.
    struct Side {
        std::map<uint32_t, Tracked> streams;
        std::map<uint32_t, uint64_t> arrivals;
        uint64_t devicesGone = 0;
        void Forget(uint32_t index) {
            streams.erase(index);
            arrivals.erase(index);
        }
        void Arrived(uint32_t index) {
            try {
                arrivals[index] = devicesGone;
            } catch (const std::bad_alloc&) {
            }
        }
    };

    // A call begins: the loop, started when there is none (null when it cannot be had).
    pa_threaded_mainloop* Enter() {
        std::lock_guard<std::mutex> hold(life_);
        ++callsInFlight_;
        if (!loop_) {
            loop_ = pa_threaded_mainloop_new();
            if (loop_ && pa_threaded_mainloop_start(loop_) != 0) {
                pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
            }
        }
        return loop_;
    }
    void Leave() {
        std::lock_guard<std::mutex> hold(life_);
        --callsInFlight_;
    }

    static void Wake(pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void Tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void OnSubscribed(pa_context*, int success, void* self) {
        auto* pulse = static_cast<Pulse*>(self);
        pulse->ForgetReads();
        pulse->subscribed_ = success != 0;
    }
    static void OnState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Pulse*>(self)->loop_, 0);
    }

    bool Connecting() const {
        if (!context_) return false;
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING ||
               state == PA_CONTEXT_SETTING_NAME;
    }

    bool Alive() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    // With the lock held: a ready connection, connecting when there is none.
    pa_context* Ready(Call& call, bool eager) {
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
        if (context_) Drop(false);
        // A server that came back within the pause must not leave the device list without it;
        // one that hung keeps the pause, as a new connection would hang on it too.
        if (failedAt_ != Clock::time_point{} && Clock::now() - failedAt_ < kReconnectPause &&
            (!eager || hung_)) {
            return nullptr;
        }
        context_ = NewContext(pa_threaded_mainloop_get_api(loop_));
        if (!context_) {
            failedAt_ = Clock::now();
            return nullptr;
        }
        pa_context_set_state_callback(context_, &Pulse::OnState, this);
        pa_context_set_subscribe_callback(context_, &Pulse::OnEvent, this);
        bool ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                  call.WaitUntil([this] { return !Connecting(); }) && context_ &&
                  pa_context_get_state(context_) == PA_CONTEXT_READY;
        if (!ok) {
            Drop(true);
            return nullptr;
        }
        failedAt_ = Clock::time_point{};
        hung_ = false;
        connected_ = true;
        ++deviceGeneration_;  // what changed while there was no connection is unknown
        auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
            PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
            PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(context_, mask, &Pulse::OnSubscribed, this)) {
            pa_operation_unref(op);
        }
        Scan(context_);
        return context_;
    }

    // Asks for every device, client and stream; the answers come in order, clients before
    // streams.
    void Scan(pa_context* c) {
        if (pa_operation* op = pa_context_get_sink_info_list(c, &Pulse::OnSinkDescribed, this)) {
            pa_operation_unref(op);
        }
        if (pa_operation* op =
                pa_context_get_source_info_list(c, &Pulse::OnSourceDescribed, this)) {
            pa_operation_unref(op);
        }
        if (pa_operation* op = pa_context_get_client_info_list(c, &Pulse::OnClient, this)) {
            pa_operation_unref(op);
        }
        if (pa_operation* op = pa_context_get_sink_input_info_list(c, &Pulse::OnInput, this)) {
            pa_operation_unref(op);
        }
        if (pa_operation* op = pa_context_get_source_output_info_list(c, &Pulse::OnOutput, this)) {
            pa_operation_unref(op);
        }
    }

    void Drop(bool failed) {
        subscribed_ = false;
        ForgetReads();
        ForgetDefaults();
        if (context_) {
            // An attempt that never connected changes nothing: there was no server before either.
            if (connected_) ++deviceGeneration_;
            connected_ = false;
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        handovers_.clear();  // their operations died with the connection
        inputs_ = Side();
        outputs_ = Side();
        clients_.clear();
        descriptions_.clear();
        if (failed) failedAt_ = Clock::now();
    }

    // On the loop's thread. On pipewire-pulse a new sink-input has no sink until the session
    // manager links it a moment later, so changes count as much as news.
    static void OnEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                        void* self) {
        auto* pulse = static_cast<Pulse*>(self);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Each event ends only the reads it can change: a client that comes or goes (the
        // defaults' check connection among them) or a stream changes which streams of ours there
        // are and their levels, a device's own change that device's reads (its index and name
        // stay); anything else may change anything.
        if (facility == PA_SUBSCRIPTION_EVENT_CLIENT ||
            facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
            facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            pulse->ForgetInputReads();
        } else if ((facility == PA_SUBSCRIPTION_EVENT_SINK ||
                    facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                   kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            pulse->ForgetDeviceReads(
                facility == PA_SUBSCRIPTION_EVENT_SINK ? up_direction::output : up_direction::input,
                index);
        } else {
            pulse->ForgetReads();
        }
        bool removed = kind == PA_SUBSCRIPTION_EVENT_REMOVE;
        pa_operation* op = nullptr;
        switch (facility) {
            case PA_SUBSCRIPTION_EVENT_SINK:
            case PA_SUBSCRIPTION_EVENT_SOURCE:
            case PA_SUBSCRIPTION_EVENT_CARD:
                if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) ++pulse->deviceGeneration_;
                if (removed) {
                    pulse->descriptions_.erase(DescriptionKey(facility, index));
                } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
                    op = pa_context_get_sink_info_by_index(c, index, &Pulse::OnSinkDescribed, self);
                } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
                    op = pa_context_get_source_info_by_index(c, index, &Pulse::OnSourceDescribed,
                                                             self);
                }
                if (removed && facility == PA_SUBSCRIPTION_EVENT_SINK) ++pulse->inputs_.devicesGone;
                if (removed && facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
                    ++pulse->outputs_.devicesGone;
                }
                break;
            case PA_SUBSCRIPTION_EVENT_CLIENT:
                if (removed) {
                    pulse->clients_.erase(index);
                } else {
                    op = pa_context_get_client_info(c, index, &Pulse::OnClient, self);
                }
                break;
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                if (removed) {
                    pulse->inputs_.Forget(index);
                } else {
                    if (kind == PA_SUBSCRIPTION_EVENT_NEW) pulse->inputs_.Arrived(index);
                    op = pa_context_get_sink_input_info(c, index, &Pulse::OnInput, self);
                }
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
                if (removed) {
                    pulse->outputs_.Forget(index);
                } else {
                    if (kind == PA_SUBSCRIPTION_EVENT_NEW) pulse->outputs_.Arrived(index);
                    op = pa_context_get_source_output_info(c, index, &Pulse::OnOutput, self);
                }
                break;
            case PA_SUBSCRIPTION_EVENT_SERVER:
                pulse->ForgetDefaults();  // a default moved: PipeWire's check is due at once
                break;
            default:
                break;
        }
        if (op) pa_operation_unref(op);
    }

    static uint64_t DescriptionKey(uint32_t facility, uint32_t index) {
        return static_cast<uint64_t>(facility) << 32 | index;
    }

    // A device renamed is a new device to whoever lists devices by their descriptions.
    void Described(uint32_t facility, uint32_t index, const pa_proplist* props) {
        const char* text = pa_proplist_gets(props, PA_PROP_DEVICE_DESCRIPTION);
        try {
            std::string description = text ? text : "";
            auto [it, added] =
                descriptions_.try_emplace(DescriptionKey(facility, index), description);
            if (!added && it->second != description) {
                it->second = std::move(description);
                ++deviceGeneration_;
            }
        } catch (const std::bad_alloc&) {
            ++deviceGeneration_;
        }
    }
    static void OnSinkDescribed(pa_context*, const pa_sink_info* info, int eol, void* self) {
        if (eol == 0 && info) {
            static_cast<Pulse*>(self)->Described(PA_SUBSCRIPTION_EVENT_SINK, info->index,
                                                 info->proplist);
        }
    }
    static void OnSourceDescribed(pa_context*, const pa_source_info* info, int eol, void* self) {
        if (eol == 0 && info) {
            static_cast<Pulse*>(self)->Described(PA_SUBSCRIPTION_EVENT_SOURCE, info->index,
                                                 info->proplist);
        }
    }

    static void OnClient(pa_context*, const pa_client_info* info, int eol, void* self) {
        auto* pulse = static_cast<Pulse*>(self);
        if (eol != 0 || !info || !NamesProcess(info->proplist, pulse->pid_)) return;
        try {
            pulse->clients_.insert(info->index);
        } catch (const std::bad_alloc&) {
        }
    }

    // Follows one stream of ours: where it was first linked, and whether it has left there.
    // Returns the record when the stream is linked for the first time, else null. `lost`: the
    // library's stream, first linked after a device of its side went, and without a named
    // target to tell where it was opened (PulseAudio): it may have been moved off its device
    // before anyone saw it there, so it is ended.
    template <typename Info>
    Tracked* Follow(Side& side, const Info& info, uint32_t device, bool* moved, bool* lost) {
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
    bool Awaited(const Tracked* linked, const Side& side, const Info& info) const {
        if (linked) return linked->guarded;
        auto it = side.streams.find(info.index);
        return it != side.streams.end() && it->second.device == PA_INVALID_INDEX &&
               FromAlsaPlugin(info);
    }

    // A stream of the library's that left its device: back there while the device is there
    // (pipewire-pulse accepts a move to a device that is gone), else ended; one that keeps being
    // moved away is ended too.
    static void Restore(pa_context* c, up_direction stream, uint32_t index, Tracked& t) {
        pa_operation* op = nullptr;
        if (++t.movesBack <= kMovesBack) {
            void* cookie = Cookie(stream, index);
            op = stream == up_direction::output
                     ? pa_context_get_sink_info_by_index(c, t.device, &Pulse::OnHomeSink, cookie)
                     : pa_context_get_source_info_by_index(c, t.device, &Pulse::OnHomeSource,
                                                           cookie);
        }
        if (op) {
            pa_operation_unref(op);
        } else {
            End(c, stream, index);
        }
    }

    // The stream a callback is about: its index, and whether it is a sink-input (plays).
    static void* Cookie(up_direction stream, uint32_t index) {
        const uintptr_t sinkInput = stream == up_direction::output ? 1 : 0;
        return reinterpret_cast<void*>((static_cast<uintptr_t>(index) << 1) | sinkInput);
    }
    static up_direction CookieStream(void* cookie) {
        return (reinterpret_cast<uintptr_t>(cookie) & 1) != 0 ? up_direction::output
                                                              : up_direction::input;
    }
    static uint32_t CookieIndex(void* cookie) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cookie) >> 1);
    }

    // Moves the stream to the device; ended when the move cannot be made.
    static void MoveTo(pa_context* c, up_direction stream, uint32_t index, uint32_t device) {
        void* cookie = Cookie(stream, index);
        pa_operation* op =
            stream == up_direction::output
                ? pa_context_move_sink_input_by_index(c, index, device, &Pulse::OnMovedBack, cookie)
                : pa_context_move_source_output_by_index(c, index, device, &Pulse::OnMovedBack,
                                                         cookie);
        if (op) {
            pa_operation_unref(op);
        } else {
            End(c, stream, index);
        }
    }

    static void OnHome(pa_context* c, bool present, int eol, void* cookie) {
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
    static void OnHomeSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie) {
        OnHome(c, eol == 0 && info, eol, cookie);
    }
    static void OnHomeSource(pa_context* c, const pa_source_info* info, int eol, void* cookie) {
        OnHome(c, eol == 0 && info, eol, cookie);
    }

    static void OnMovedBack(pa_context* c, int success, void* cookie) {
        if (!success) End(c, CookieStream(cookie), CookieIndex(cookie));
    }

    // Its read or write then fails, which ends the playback or recording.
    static void End(pa_context* c, up_direction stream, uint32_t index) {
        NoteStreamLost();
        pa_operation* op = stream == up_direction::output
                               ? pa_context_kill_sink_input(c, index, nullptr, nullptr)
                               : pa_context_kill_source_output(c, index, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }

    // pipewire-pulse shows a new stream unlinked until the session manager links it, and links
    // it elsewhere when its device went away meanwhile; its target names the device it was
    // opened on. A named target only: a number is a node's, not a device name.
    static const char* NamedTarget(const pa_proplist* properties) {
        const char* target = pa_proplist_gets(properties, "target.object");
        if (!target || !*target || std::strspn(target, "0123456789") == std::strlen(target)) {
            return nullptr;
        }
        return target;
    }
    template <typename Info>
    static void CheckTarget(pa_context* c, up_direction stream, const Info& info) {
        const char* target = NamedTarget(info.proplist);
        if (!target) return;
        void* cookie = Cookie(stream, info.index);
        pa_operation* op =
            stream == up_direction::output
                ? pa_context_get_sink_info_by_name(c, target, &Pulse::OnTargetSink, cookie)
                : pa_context_get_source_info_by_name(c, target, &Pulse::OnTargetSource, cookie);
        if (op) pa_operation_unref(op);
    }

    static void OnTarget(pa_context* c, uint32_t target, int eol, void* cookie) {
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
    static void OnTargetSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie) {
        OnTarget(c, info ? info->index : PA_INVALID_INDEX, eol, cookie);
    }
    static void OnTargetSource(pa_context* c, const pa_source_info* info, int eol, void* cookie) {
        OnTarget(c, info ? info->index : PA_INVALID_INDEX, eol, cookie);
    }

    static void OnOutput(pa_context* c, const pa_source_output_info* info, int eol, void* self) {
        auto* pulse = static_cast<Pulse*>(self);
        if (eol != 0 || !info) return;
        bool moved = false, lost = false;
        Tracked* linked = pulse->Follow(pulse->outputs_, *info, info->source, &moved, &lost);
        if (lost) return End(c, up_direction::input, info->index);
        if (moved)
            Restore(c, up_direction::input, info->index, pulse->outputs_.streams[info->index]);
        if (pulse->Awaited(linked, pulse->outputs_, *info))
            CheckTarget(c, up_direction::input, *info);
    }

    static void OnInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        auto* pulse = static_cast<Pulse*>(self);
        if (eol != 0 || !info) return;
        bool moved = false, lost = false;
        Tracked* linked = pulse->Follow(pulse->inputs_, *info, info->sink, &moved, &lost);
        if (lost) return End(c, up_direction::output, info->index);
        if (moved)
            Restore(c, up_direction::output, info->index, pulse->inputs_.streams[info->index]);
        if (pulse->Awaited(linked, pulse->inputs_, *info))
            CheckTarget(c, up_direction::output, *info);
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

    static void OnInputSink(pa_context* c, const pa_sink_info* info, int eol, void* data) {
        Pulse& pulse = Instance();
        auto* handover = static_cast<Handover*>(data);
        if (eol == 0 && info && info->name) {
            SessionState state;
            auto it = pulse.sessions_.find(info->name);
            if (it != pulse.sessions_.end()) state = it->second;
            // Requests on one connection are answered in order: a read after these sees them.
            pa_cvolume volume = WithLevel(handover->volume, state.level);
            if (pa_operation* op = pa_context_set_sink_input_volume(c, handover->input, &volume,
                                                                    nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            if (pa_operation* op = pa_context_set_sink_input_mute(c, handover->input, state.muted,
                                                                  nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            return;
        }
        auto tracked = pulse.inputs_.streams.find(handover->input);
        if (tracked != pulse.inputs_.streams.end()) tracked->second.handedOver = true;
        pulse.ForgetReads();
        pulse.handovers_.remove_if([handover](const Handover& h) { return &h == handover; });
    }

    std::mutex life_;                       // guards loop_'s making and ending, and the count
    int callsInFlight_ = 0;                 // under life_
    pa_threaded_mainloop* loop_ = nullptr;  // stays while a call runs
    pa_context* context_ = nullptr;
    Clock::time_point failedAt_{};
    std::string pid_;
    std::map<std::string, SessionState> sessions_;
    std::list<Handover> handovers_;
    Side inputs_;   // sink-inputs, and sinks gone
    Side outputs_;  // source-outputs, and sources gone
    // A sink-input plays (output); a source-output records (input).
    Side& SideOf(up_direction stream) {
        return stream == up_direction::output ? inputs_ : outputs_;
    }
    std::set<uint32_t> clients_;                    // the process's own
    std::map<uint64_t, std::string> descriptions_;  // of every device, by DescriptionKey
    int libraryStreams_ = 0;
    uint64_t deviceGeneration_ = 0;
    bool subscribed_ = false;
    bool connected_ = false;  // context_ reached the ready state
    bool hung_ = false;
    Reads reads_;
    uint64_t readEpoch_ = 0;
    DefaultsCheck defaultsCheck_;
};

using Call = Pulse::Call;

// The sink or source of this name: 1 found, 0 none, -1 the call failed.
int FindDevice(Call& call, up_direction flow, const std::string& name, Device* out) {
    if (!call.context()) return -1;
    DeviceQuery q;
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
    if (!call.Wait(op) || q.failed) return false;
    for (Device& d : q.devices) {
        if (!d.monitor) out->push_back(std::move(d));
    }
    return true;
}

bool Defaults(Call& call, ServerDefaults* out) {
    return call.context() && call.Wait(pa_context_get_server_info(call.context(), &OnServer, out));
}

// Defaults, answered from the reads kept since the last event where it can be.
bool KeptDefaults(Call& call, ServerDefaults* out) {
    if (!call.context()) return false;
    Pulse& pulse = Pulse::Instance();
    if (Pulse::Reads* reads = pulse.reads(); reads && reads->hasDefaults) {
        *out = reads->defaults;
        return true;
    }
    const uint64_t epoch = pulse.readEpoch();
    if (!Defaults(call, out)) return false;
    Pulse::Reads* reads = pulse.reads();
    if (reads && pulse.readEpoch() == epoch) {
        try {
            reads->defaults = *out;
            reads->hasDefaults = true;
        } catch (const std::bad_alloc&) {
        }
    }
    return true;
}

// The defaults to act on. This connection's reading stands while it changes (it misses
// updates but invents none); while it stays the same, it is checked on a connection made for
// the check, at most once every kDefaultsCheckEvery, and that reading holds until then.
bool CurrentDefaults(Call& call, ServerDefaults* out) {
    if (!KeptDefaults(call, out)) return false;
    if (!out->pipewire) return true;
    Pulse::DefaultsCheck& check = Pulse::Instance().defaultsCheck();
    const Clock::time_point now = Clock::now();
    const bool same =
        check.valid && check.seen.sink == out->sink && check.seen.source == out->source;
    if (same && now - check.checkedAt < kDefaultsCheckEvery) {
        *out = check.taken;
        return true;
    }
    ServerDefaults taken = *out;
    if (same || !check.valid) {
        // Without an answer, this connection's reading is the best there is.
        ServerDefaults fresh;
        // Bounded well inside the call: the loop's callbacks wait while it runs.
        const Clock::time_point until = std::min(call.deadline(), now + kDefaultsCheckLimit);
        if (OneShotDefaults(until, &fresh)) taken = std::move(fresh);
        check.checkedAt = now;
    }
    check.seen = *out;
    check.taken = taken;
    check.valid = true;
    *out = std::move(taken);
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
    if (!call.context()) return -1;
    Pulse& pulse = Pulse::Instance();
    if (Pulse::Reads* reads = pulse.reads()) {
        auto it = reads->devices.find({flow, name});
        if (it != reads->devices.end()) {
            if (it->second.first == 1) *out = it->second.second;
            return it->second.first;
        }
    }
    const uint64_t epoch = pulse.readEpoch();
    int found = FindDevice(call, flow, name, out);
    Pulse::Reads* reads = pulse.reads();
    if (found >= 0 && reads && pulse.readEpoch() == epoch) {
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

bool Succeeded(Call& call, pa_operation* op, const int& success) {
    return call.Wait(op) && success;
}

class PulseVolume : public up_volume_control {
  public:
    PulseVolume(up_direction flow, std::string name) : flow_(flow), name_(std::move(name)) {}

    int get_level(float* level) override {
        return Read([level](const Device& d) { *level = LevelOf(d.volume); });
    }
    int get_mute(int32_t* muted) override {
        return Read([muted](const Device& d) { *muted = d.muted ? 1 : 0; });
    }

    int set_level(float level) override {
        Call call(Pulse::Instance());
        Device d;
        if (KeptDevice(call, flow_, name_, &d) != 1) return UP_ENDPOINT_FAILED;
        pa_cvolume volume = WithLevel(d.volume, level);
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
        Pulse::Instance().ForgetDeviceRead(flow_, name_);  // its change event may be on its way
        return ok ? 0 : UP_ENDPOINT_FAILED;
    }

  private:
    template <typename Take>
    int Read(Take take) {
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
        if (!(level >= 0.0f)) level = 0.0f;
        if (level > 1.0f) level = 1.0f;
        return Write(
            [level](SessionState& s) {
                s.levelSet = true;
                s.level = level;
            },
            [level](pa_context* c, const Input& in, int* success) {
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
        SessionState state;
        auto it = Pulse::Instance().sessions().find(sink_);
        if (it != Pulse::Instance().sessions().end()) state = it->second;
        take(state, live);
        return 0;
    }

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
        keep(Pulse::Instance().sessions()[sink_]);
        Pulse::Instance().ForgetInputReads();
        for (const Input& in : live) {
            int success = 0;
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
        Pulse::Instance().CountLibraryStreams(call.context(), delta);
    } catch (const std::bad_alloc&) {
    }
}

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
            std::sort(listed.begin(), listed.end(),
                      [](const Device& a, const Device& b) { return a.index < b.index; });
            for (Device& d : listed) {
                up_pulse_device device;
                device.direction = flow;
                device.name = std::move(d.name);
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
            call.Wait(pa_context_get_server_info(
                call.context(), [](pa_context*, const pa_server_info*, void*) {}, nullptr));
        }
        return Pulse::Instance().deviceGeneration();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
