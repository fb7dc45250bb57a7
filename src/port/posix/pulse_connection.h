// What the files of the endpoint layer over the sound server share: the one connection and its
// loop (pulse_connection.cpp), the defaults (pulse_defaults.cpp), the tracking of the process's
// streams (pulse_tracking.cpp), and the volumes (endpoints_pulse.cpp). Nothing here leaves the
// library.
#pragma once

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "port/direction.h"

namespace pulse {
using Clock = std::chrono::steady_clock;
constexpr auto kCallLimit = std::chrono::milliseconds(1000);
constexpr auto kWakeSlice = std::chrono::milliseconds(100);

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

struct Input {
    uint32_t index;
    pa_cvolume volume;
    int muted;
};

bool NamesProcess(const pa_proplist* props, const std::string& pid);

template <typename Info>
bool IsOurs(const Info& info, const std::string& pid, const std::set<uint32_t>& clients) {
    return NamesProcess(info.proplist, pid) ||
           (info.client != PA_INVALID_INDEX && clients.count(info.client) != 0);
}

// When a stream of the process last lost its device (0 never); read without the loop's lock.
extern std::atomic<Clock::rep> g_streamLostAt;

struct ServerDefaults {
    std::string sink;
    std::string source;
    bool pipewire = false;
};

// A context named for the library, on the given loop; null when out of memory.
pa_context* NewContext(pa_mainloop_api* api);

// Keeps the balance between channels; the average becomes the level.
pa_cvolume WithLevel(pa_cvolume volume, float level);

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

    void Rest();
    static Pulse& Instance();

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

    // The connection and its events (pulse_connection.cpp).
    pa_threaded_mainloop* Enter();
    void Leave();

    static void Wake(pa_operation*, void* loop);
    static void Tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop);
    static void OnSubscribed(pa_context*, int success, void* self);
    static void OnState(pa_context*, void* self);

    bool Connecting() const {
        if (!context_) return false;
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING ||
               state == PA_CONTEXT_SETTING_NAME;
    }

    bool Alive() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    pa_context* Ready(Call& call, bool eager);
    void Scan(pa_context* c);
    void Drop(bool failed);
    static void OnEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                        void* self);
    static uint64_t DescriptionKey(uint32_t facility, uint32_t index);
    void Described(uint32_t facility, uint32_t index, const pa_proplist* props);
    static void OnSinkDescribed(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void OnSourceDescribed(pa_context*, const pa_source_info* info, int eol, void* self);
    static void OnClient(pa_context*, const pa_client_info* info, int eol, void* self);

    // The process's streams (pulse_tracking.cpp).
    template <typename Info>
    Tracked* Follow(Side& side, const Info& info, uint32_t device, bool* moved, bool* lost);
    template <typename Info>
    bool Awaited(const Tracked* linked, const Side& side, const Info& info) const;
    static void Restore(pa_context* c, up_direction stream, uint32_t index, Tracked& t);
    static void* Cookie(up_direction stream, uint32_t index);
    static up_direction CookieStream(void* cookie);
    static uint32_t CookieIndex(void* cookie);
    static void MoveTo(pa_context* c, up_direction stream, uint32_t index, uint32_t device);
    static void OnHome(pa_context* c, bool present, int eol, void* cookie);
    static void OnHomeSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie);
    static void OnHomeSource(pa_context* c, const pa_source_info* info, int eol, void* cookie);
    static void OnMovedBack(pa_context* c, int success, void* cookie);
    static void End(pa_context* c, up_direction stream, uint32_t index);
    static const char* NamedTarget(const pa_proplist* properties);
    template <typename Info>
    static void CheckTarget(pa_context* c, up_direction stream, const Info& info);
    static void OnTarget(pa_context* c, uint32_t target, int eol, void* cookie);
    static void OnTargetSink(pa_context* c, const pa_sink_info* info, int eol, void* cookie);
    static void OnTargetSource(pa_context* c, const pa_source_info* info, int eol, void* cookie);
    static void OnOutput(pa_context* c, const pa_source_output_info* info, int eol, void* self);
    static void OnInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
    static void OnInputSink(pa_context* c, const pa_sink_info* info, int eol, void* data);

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

// The server's defaults as this connection reads them, and those to act on (pulse_defaults.cpp).
bool Defaults(Call& call, ServerDefaults* out);
bool CurrentDefaults(Call& call, ServerDefaults* out);
}  // namespace pulse
