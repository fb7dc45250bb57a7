// In-memory endpoint services for unit tests: a table of endpoints with their defaults, master
// controls and this process's session controls, failures on request, and a log of the system
// default switches asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/endpoints.h"

struct FakeEndpoint {
    up_text16 id;
    std::optional<up_direction> flow = up_direction::output;  // empty: the endpoint does not say
    bool hasFriendlyName = true;
    up_text16 friendlyName;

    float level = 1.0f;  // master volume and mute
    int32_t muted = 0;
    float sessionLevel = 1.0f;  // this process's session on the endpoint
    int32_t sessionMuted = 0;

    bool volumeUnavailable = false;    // activate_volume gives null
    bool sessionsUnavailable = false;  // activate_sessions gives null
    bool sessionUnreachable = false;   // process_session gives null
    bool controlsFail = false;         // every get and set on its controls fails
};

class FakeEndpointServices : public up_endpoint_services {
  public:
    // Everything below may be changed between calls; each call takes `mutex`.
    std::recursive_mutex mutex;
    std::vector<FakeEndpoint> endpoints;  // in enumeration order
    up_text16 renderDefault;              // empty: no default render endpoint
    up_text16 captureDefault;
    int prepareResult = 0;        // what prepare_thread returns
    int renderDefaultResult = 0;  // non-zero: default_endpoint(render) returns it
    int captureDefaultResult = 0;
    int enumerateResult = 0;         // non-zero: active_endpoints returns it
    bool switchMovesDefault = true;  // set_default_endpoint changes the defaults above

    // What the code under test asked for.
    std::vector<up_text16> switches;  // ids given to set_default_endpoint, in order
    int prepareCalls = 0;
    int enumerateCalls = 0;

    // Appends an endpoint with a friendly name and returns it.
    FakeEndpoint& Add(const up_text16& id, std::optional<up_direction> flow,
                      const up_text16& friendlyName);
    // The endpoint with this id, or null.
    FakeEndpoint* Find(const up_text16& id);

    int prepare_thread() override;
    int default_endpoint(up_direction flow, up_text16* id) override;
    int active_endpoints(std::vector<up_endpoint_info>* endpoints) override;
    std::unique_ptr<up_endpoint> open_endpoint(const TvChar16* id) override;
    std::unique_ptr<up_endpoint> open_default_endpoint(up_direction flow) override;
    void set_default_endpoint(const TvChar16* id) override;
};

// Installs services for the life of the scope and restores what was there before.
class ScopedEndpointServices {
  public:
    explicit ScopedEndpointServices(up_endpoint_services& services)
        : previous_(up_endpoints_install(&services)) {}
    ~ScopedEndpointServices() { up_endpoints_install(previous_); }
    ScopedEndpointServices(const ScopedEndpointServices&) = delete;
    ScopedEndpointServices& operator=(const ScopedEndpointServices&) = delete;

  private:
    up_endpoint_services* previous_;
};
