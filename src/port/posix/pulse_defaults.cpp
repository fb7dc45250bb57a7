// The server's defaults, and the check of them on a connection made for it that PipeWire needs.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "port/posix/pulse_connection.h"

namespace pulse {
// How often, at most, the defaults are checked on a connection made for it (CurrentDefaults):
// pipewire-pulse builds a whole view of the graph for every new client. The server's event of a
// change asks for the next check at once; the timed one stays, as that event is missed with the
// update (a default moved while idle is acted on by the next poll).
constexpr auto kDefaultsCheckEvery = std::chrono::milliseconds(1000);
constexpr auto kDefaultsCheckLimit = std::chrono::milliseconds(250);

void OnServer(pa_context*, const pa_server_info* info, void* data) {
    auto* d = static_cast<ServerDefaults*>(data);
    if (!info) return;
    d->sink = info->default_sink_name ? info->default_sink_name : "";
    d->source = info->default_source_name ? info->default_source_name : "";
    d->pipewire = info->server_name && std::strstr(info->server_name, "PipeWire");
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
}  // namespace pulse
