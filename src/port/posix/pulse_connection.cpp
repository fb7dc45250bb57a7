// The one connection to the server and its loop: made by the first call, ended by Rest, and
// the server's events, which end the reads they can change and count the device set's changes.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>
#include <new>
#include <string>

#include "port/posix/pulse_connection.h"

namespace pulse {
constexpr auto kReconnectPause = std::chrono::milliseconds(1000);

pa_context* NewContext(pa_mainloop_api* api) {
    pa_proplist* props = pa_proplist_new();
    if (props) pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tonvela");
    pa_context* context = pa_context_new_with_proplist(api, "Tonvela", props);
    if (props) pa_proplist_free(props);
    return context;
}

Pulse& Pulse::Instance() {
    static Pulse* pulse = new Pulse;
    return *pulse;
}

// Ends the connection and the loop's thread while no call runs and none of the module's
// streams is open: a host that has ended the module keeps nothing of it running. The next
// call starts them again.
void Pulse::Rest() {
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

// A call begins: the loop, started when there is none (null when it cannot be had).
pa_threaded_mainloop* Pulse::Enter() {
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
void Pulse::Leave() {
    std::lock_guard<std::mutex> hold(life_);
    --callsInFlight_;
}

void Pulse::Wake(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void Pulse::Tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void Pulse::OnSubscribed(pa_context*, int success, void* self) {
    auto* pulse = static_cast<Pulse*>(self);
    pulse->ForgetReads();
    pulse->subscribed_ = success != 0;
}
void Pulse::OnState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Pulse*>(self)->loop_, 0);
}

// With the lock held: a ready connection, connecting when there is none.
pa_context* Pulse::Ready(Call& call, bool eager) {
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
void Pulse::Scan(pa_context* c) {
    if (pa_operation* op = pa_context_get_sink_info_list(c, &Pulse::OnSinkDescribed, this)) {
        pa_operation_unref(op);
    }
    if (pa_operation* op = pa_context_get_source_info_list(c, &Pulse::OnSourceDescribed, this)) {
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

void Pulse::Drop(bool failed) {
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
void Pulse::OnEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* pulse = static_cast<Pulse*>(self);
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Each event ends only the reads it can change: a client that comes or goes (the
    // defaults' check connection among them) or a stream changes which streams of ours there
    // are and their levels, a device's own change that device's reads (its index and name
    // stay); anything else may change anything.
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT || facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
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
                op = pa_context_get_source_info_by_index(c, index, &Pulse::OnSourceDescribed, self);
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

uint64_t Pulse::DescriptionKey(uint32_t facility, uint32_t index) {
    return static_cast<uint64_t>(facility) << 32 | index;
}

// A device renamed is a new device to whoever lists devices by their descriptions.
void Pulse::Described(uint32_t facility, uint32_t index, const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_DEVICE_DESCRIPTION);
    try {
        std::string description = text ? text : "";
        auto [it, added] = descriptions_.try_emplace(DescriptionKey(facility, index), description);
        if (!added && it->second != description) {
            it->second = std::move(description);
            ++deviceGeneration_;
        }
    } catch (const std::bad_alloc&) {
        ++deviceGeneration_;
    }
}
void Pulse::OnSinkDescribed(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol == 0 && info) {
        static_cast<Pulse*>(self)->Described(PA_SUBSCRIPTION_EVENT_SINK, info->index,
                                             info->proplist);
    }
}
void Pulse::OnSourceDescribed(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol == 0 && info) {
        static_cast<Pulse*>(self)->Described(PA_SUBSCRIPTION_EVENT_SOURCE, info->index,
                                             info->proplist);
    }
}

void Pulse::OnClient(pa_context*, const pa_client_info* info, int eol, void* self) {
    auto* pulse = static_cast<Pulse*>(self);
    if (eol != 0 || !info || !NamesProcess(info->proplist, pulse->pid_)) return;
    try {
        pulse->clients_.insert(info->index);
    } catch (const std::bad_alloc&) {
    }
}
}  // namespace pulse
