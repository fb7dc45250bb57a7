/*
 * Lets tests run endpoint code against a table in memory. Opening an endpoint gives an object that
 * hands out a master volume control or a session manager, which in turn gives a session control.
 * These objects keep a reference to the services and a copy of the id, never a pointer into the
 * table, so they see later changes to it and must not outlive the services. The mutex is recursive
 * because locked methods call one another.
 */
#include "fakes/fake_endpoints.h"

namespace {
using Hold = std::lock_guard<std::recursive_mutex>;

// 1.5 becomes 1 and -0.2 becomes 0. A NaN fails both comparisons and passes through unchanged.
float Clamp(float level) {
    return level < 0.0f ? 0.0f : level > 1.0f ? 1.0f : level;
}

// Controls look their endpoint up on every call, so they fail once it has been removed.
class FakeControl : public up_volume_control {
  public:
    // The session flag picks the fields the control works on: the session's level and mute, or the
    // master's.
    FakeControl(FakeEndpointServices& services, up_text16 id, bool session)
        : services_(services), id_(std::move(id)), session_(session) {}

    // On failure the caller's value is left as it was.
    int get_level(float* level) override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = Live();
        if (!e) return UP_ENDPOINT_FAILED;
        *level = session_ ? e->sessionLevel : e->level;
        return 0;
    }
    int set_level(float level) override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = Live();
        if (!e) return UP_ENDPOINT_FAILED;
        (session_ ? e->sessionLevel : e->level) = Clamp(level);
        return 0;
    }
    int get_mute(int32_t* muted) override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = Live();
        if (!e) return UP_ENDPOINT_FAILED;
        *muted = session_ ? e->sessionMuted : e->muted;
        return 0;
    }
    // Any non-zero value is stored as 1, so setting 5 reads back as 1.
    int set_mute(int32_t muted) override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = Live();
        if (!e) return UP_ENDPOINT_FAILED;
        (session_ ? e->sessionMuted : e->muted) = muted ? 1 : 0;
        return 0;
    }

  private:
    // The caller must hold the mutex while it uses the result, which points into the table. A
    // removed endpoint and one set to fail look the same to callers.
    FakeEndpoint* Live() {
        FakeEndpoint* e = services_.Find(id_);
        return e && !e->controlsFail ? e : nullptr;
    }

    FakeEndpointServices& services_;
    up_text16 id_;
    bool session_;
};

class FakeSessions : public up_session_manager {
  public:
    FakeSessions(FakeEndpointServices& services, up_text16 id)
        : services_(services), id_(std::move(id)) {}
    // The flag counts only at this moment: a control already handed out goes on working when
    // sessionUnreachable is set later.
    std::unique_ptr<up_volume_control> process_session() override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = services_.Find(id_);
        if (!e || e->sessionUnreachable) return nullptr;
        return std::make_unique<FakeControl>(services_, id_, true);
    }

  private:
    FakeEndpointServices& services_;
    up_text16 id_;
};

class FakeOpened : public up_endpoint {
  public:
    FakeOpened(FakeEndpointServices& services, up_text16 id, up_direction flow)
        : services_(services), id_(std::move(id)), flow_(flow) {}
    // The id and direction are copies from the time of opening and do not follow later changes to
    // the table.
    const up_text16& id() const override { return id_; }
    up_direction flow() const override { return flow_; }
    std::unique_ptr<up_volume_control> activate_volume() override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = services_.Find(id_);
        if (!e || e->volumeUnavailable) return nullptr;
        return std::make_unique<FakeControl>(services_, id_, false);
    }
    std::unique_ptr<up_session_manager> activate_sessions() override {
        Hold hold(services_.mutex);
        FakeEndpoint* e = services_.Find(id_);
        if (!e || e->sessionsUnavailable) return nullptr;
        return std::make_unique<FakeSessions>(services_, id_);
    }

  private:
    FakeEndpointServices& services_;
    up_text16 id_;
    up_direction flow_;
};
}  // namespace

// The reference points into a vector, so a further Add may leave it dangling. Duplicate ids are
// accepted, and Find then gives the first.
FakeEndpoint& FakeEndpointServices::Add(const up_text16& id, std::optional<up_direction> flow,
                                        const up_text16& friendlyName) {
    Hold hold(mutex);
    FakeEndpoint e;
    e.id = id;
    e.flow = flow;
    e.friendlyName = friendlyName;
    endpoints.push_back(e);
    return endpoints.back();
}

FakeEndpoint* FakeEndpointServices::Find(const up_text16& id) {
    Hold hold(mutex);
    for (FakeEndpoint& e : endpoints) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

int FakeEndpointServices::prepare_thread() {
    Hold hold(mutex);
    ++prepareCalls;
    return prepareResult;
}

// A forced result wins over a configured default, and 1 means that none is set. The id is empty
// whenever the result is not 0.
int FakeEndpointServices::default_endpoint(up_direction flow, up_text16* id) {
    Hold hold(mutex);
    id->clear();
    int forced = flow == up_direction::output ? renderDefaultResult : captureDefaultResult;
    if (forced != 0) return forced;
    const up_text16& wanted = flow == up_direction::output ? renderDefault : captureDefault;
    if (wanted.empty()) return 1;
    *id = wanted;
    return 0;
}

// Failed calls are counted too, and they leave the list empty.
int FakeEndpointServices::active_endpoints(std::vector<up_endpoint_info>* out) {
    Hold hold(mutex);
    ++enumerateCalls;
    out->clear();
    if (enumerateResult != 0) return enumerateResult;
    for (const FakeEndpoint& e : endpoints) {
        up_endpoint_info info;
        info.id = e.id;
        info.flow = e.flow;
        info.hasFriendlyName = e.hasFriendlyName;
        info.friendlyName = e.friendlyName;
        out->push_back(info);
    }
    return 0;
}

std::unique_ptr<up_endpoint> FakeEndpointServices::open_endpoint(const TvChar16* id) {
    Hold hold(mutex);
    if (!id) return nullptr;
    FakeEndpoint* e = Find(id);
    // An endpoint without a direction is listed but cannot be opened, since the opened object has
    // to report one.
    if (!e || !e->flow) return nullptr;
    return std::make_unique<FakeOpened>(*this, e->id, *e->flow);
}

std::unique_ptr<up_endpoint> FakeEndpointServices::open_default_endpoint(up_direction flow) {
    Hold hold(mutex);
    up_text16 id;
    // A default id that is not in the table passes this check and gives null from open_endpoint.
    if (default_endpoint(flow, &id) != 0) return nullptr;
    return open_endpoint(id.c_str());
}

void FakeEndpointServices::set_default_endpoint(const TvChar16* id) {
    Hold hold(mutex);
    if (!id) return;
    // Recorded before the lookup, so requests for unknown ids show up as well.
    switches.push_back(id);
    FakeEndpoint* e = Find(id);
    if (!e || !switchMovesDefault) return;
    // An endpoint without a direction matches neither test and moves no default.
    if (e->flow == up_direction::output) renderDefault = e->id;
    if (e->flow == up_direction::input) captureDefault = e->id;
}
