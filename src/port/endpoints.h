// The system's audio endpoint services: the active endpoints with their ids, flows and friendly
// names, the default endpoint of each flow, an endpoint's master volume and mute, the process's
// own session volume and mute on an endpoint, and making an endpoint the system default.
//
// The portable code reaches them only through up_endpoints(). Each platform implements the
// classes below once (Windows over the MMDevice API and the policy object, Linux over PulseAudio);
// unit tests install an in-memory implementation with up_endpoints_install().
//
// What every implementation guarantees:
// - No call throws, none blocks without bound: a missing or hung service is a failed call
//   within about a second.
// - Every object handed out owns what it holds and releases it when destroyed; it stays safe to
//   use (its calls then fail) after the endpoint it speaks for has gone away.
// - Calls may come from any thread; an implementation serialises them itself. The objects below
//   are used by one thread at a time.
// - Levels are scalars from 0.0 to 1.0; ids are null-terminated UTF-16.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/direction.h"

#include "tonvela.h"

// Failure results of the calls below; every failure is negative.
constexpr int UP_ENDPOINT_FAILED = -1;       // the service answered with an error
constexpr int UP_ENDPOINT_UNREACHABLE = -2;  // no service (not running, not installed, timed out)

using up_text16 = std::basic_string<TvChar16>;

// One active endpoint as the enumeration gives it.
struct up_endpoint_info {
    up_text16 id;                      // unique among all endpoints of both flows; never empty
    std::optional<up_direction> flow;  // empty: the endpoint does not say
    bool hasFriendlyName = false;      // false: the endpoint has no friendly name at all
    up_text16 friendlyName;            // the name a user sees, when hasFriendlyName
};

// A level and a mute: an endpoint's master controls or a session's.
class up_volume_control {
  public:
    virtual ~up_volume_control() = default;
    // 0 and *level (0.0..1.0, never above 1.0) on success; a negative failure leaves *level alone.
    virtual int get_level(float* level) = 0;
    // 0 on success; a level outside 0.0..1.0 is clamped. A failure changes nothing.
    virtual int set_level(float level) = 0;
    // 0 and *muted (0 or 1) on success; a negative failure leaves *muted alone.
    virtual int get_mute(int32_t* muted) = 0;
    // 0 on success; any non-zero flag mutes. A failure changes nothing.
    virtual int set_mute(int32_t muted) = 0;
};

// The sessions on one endpoint.
class up_session_manager {
  public:
    virtual ~up_session_manager() = default;
    // The calling process's own default session on the endpoint (not another process's): its
    // level and mute hold for the process whether or not one of its streams is live on the
    // endpoint right now, and apply to every stream the process plays there. Null when the
    // session cannot be reached.
    virtual std::unique_ptr<up_volume_control> process_session() = 0;
};

// An opened endpoint.
class up_endpoint {
  public:
    virtual ~up_endpoint() = default;
    virtual const up_text16& id() const = 0;
    virtual up_direction flow() const = 0;
    // The endpoint's master volume and mute; null when they cannot be had.
    virtual std::unique_ptr<up_volume_control> activate_volume() = 0;
    // The endpoint's session manager; null when it cannot be had.
    virtual std::unique_ptr<up_session_manager> activate_sessions() = 0;
};

class up_endpoint_services {
  public:
    virtual ~up_endpoint_services() = default;

    // Makes the services usable on the calling thread and leaves them so (never undone): 0, or a
    // negative failure when they cannot be used on this thread at all.
    virtual int prepare_thread() = 0;

    // The default endpoint of `flow` for the multimedia role:
    // 0 and its id in *id; 1 when the flow has no default endpoint (*id empty); a negative failure
    // when the question could not be answered (*id empty).
    virtual int default_endpoint(up_direction flow, up_text16* id) = 0;

    // The active endpoints of both flows, in an order that is stable between calls while the
    // system does not change: 0 and the list; a negative failure and an empty list.
    virtual int active_endpoints(std::vector<up_endpoint_info>* endpoints) = 0;

    // Opens the endpoint with this id (null id: null); null when there is no such active
    // endpoint or the service fails.
    virtual std::unique_ptr<up_endpoint> open_endpoint(const TvChar16* id) = 0;
    // Opens the default endpoint of `flow` for the multimedia role; null when there is none.
    virtual std::unique_ptr<up_endpoint> open_default_endpoint(up_direction flow) = 0;

    // Makes the endpoint the system default of its flow for the multimedia role, where the system
    // allows it. Fire and forget: nothing is reported, and a null or unknown id does nothing.
    virtual void set_default_endpoint(const TvChar16* id) = 0;

    // True when the audio service is there but does not answer within about a second (stopped or
    // wedged): a device opened on it now would hold the opening thread until it answers. False
    // when it answers, and when there is none at all (then opens fail on their own, at once).
    virtual bool hangs() { return false; }

    // Lets go of what the services keep between calls (connections, threads) while nothing
    // uses them; the next call makes them again. For the end of the module.
    virtual void rest() {}

    // Milliseconds since one of the process's streams last lost its device (ended by the service,
    // or left with nowhere to go), or -1 when none did. Answers at once, without the service.
    virtual int64_t stream_lost_ms_ago() { return -1; }
};

// The process's endpoint services: the installed ones, else the platform's.
up_endpoint_services& up_endpoints();

// Test seam: routes up_endpoints() to `services` (not owned; null restores the platform's) and
// returns what was installed before.
up_endpoint_services* up_endpoints_install(up_endpoint_services* services);
