// The endpoint services over MMDevice, against the audio rig as winepulse shows it.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <thread>

#include "port/endpoints.h"
#include "rig_support.h"

namespace {
using wine_test::EndpointIdByName;
using wine_test::WineDefaults;

// Checks the endpoint services returned by up_endpoints() against real devices: listing, defaults,
// opening by id, volume and session controls, and what the calls do to the calling thread's COM
// apartment. Devices are known by friendly name, and EndpointIdByName turns a name into an id
// through active_endpoints, so the tests that open or set an endpoint by id rest on the listing
// being right. The defaults test writes the system's choice to the registry through WineDefaults
// and reads it back through the services. The apartment tests run on fresh threads, whose COM
// state is known at the start.
class WinEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!wine_test::RigPresent()) GTEST_SKIP() << "needs the audio rig (PULSE_SERVER)";
    }
    // Bound when the fixture is built, before SetUp decides whether to skip, so up_endpoints() is
    // called even without the rig.
    up_endpoint_services& services = up_endpoints();
};

TEST_F(WinEndpoints, ListsTheRigsEndpointsWithTheirNamesAndFlows) {
    struct Case {
        const wchar_t* name;
        up_direction flow;
    };
    const Case cases[] = {
        {L"QUIVEK USB PHONE Analog Stereo", up_direction::output},
        {L"Built-in Audio Analog Stereo", up_direction::output},
        {L"QUIVEK USB PHONE Mono", up_direction::input},
        {L"Built-in Audio Microphone", up_direction::input},
        {L"Monitor of QUIVEK USB PHONE Analog Stereo", up_direction::input},
    };
    std::vector<up_endpoint_info> endpoints;
    ASSERT_EQ(services.active_endpoints(&endpoints), 0);
    std::set<std::wstring> ids;
    for (const up_endpoint_info& e : endpoints) {
        EXPECT_FALSE(e.id.empty());
        // insert reports false in second when the id is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(ids.insert(e.id).second) << "an id twice";
    }
    for (const Case& c : cases) {
        int found = 0;
        for (const up_endpoint_info& e : endpoints) {
            if (!e.hasFriendlyName || e.friendlyName != c.name) continue;
            ++found;
            EXPECT_EQ(e.flow, c.flow);
        }
        // Zero means the device is missing; two would make EndpointIdByName ambiguous, as it
        // returns the first match. Other endpoints may be in the list without failing the test.
        // The narrowing copy for the message works because the names are plain ASCII.
        EXPECT_EQ(found, 1) << std::string(c.name, c.name + wcslen(c.name));
    }
    std::vector<up_endpoint_info> again;
    ASSERT_EQ(services.active_endpoints(&again), 0);
    ASSERT_EQ(again.size(), endpoints.size());
    // Compared index by index, so a second listing must keep the order as well as the members.
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].id, endpoints[i].id) << i;
}

TEST_F(WinEndpoints, DefaultsFollowTheSystemsChoice) {
    WineDefaults defaults;
    struct Case {
        up_direction flow;
        const wchar_t* name;
    };
    // Each flow is set to two different endpoints in turn, so an answer that is fixed or kept from
    // the first call fails on the second case.
    const Case cases[] = {
        {up_direction::output, L"QUIVEK USB PHONE Analog Stereo"},
        {up_direction::output, L"Built-in Audio Analog Stereo"},
        {up_direction::input, L"Built-in Audio Microphone"},
        {up_direction::input, L"QUIVEK USB PHONE Mono"},
    };
    for (const Case& c : cases) {
        std::wstring id = EndpointIdByName(c.name);
        // Set refuses an empty id, so a name that is not on the rig stops the test here.
        ASSERT_TRUE(defaults.Set(c.flow, id));
        up_text16 got;
        EXPECT_EQ(services.default_endpoint(c.flow, &got), 0);
        EXPECT_EQ(got, id);
        auto endpoint = services.open_default_endpoint(c.flow);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->id(), id);
        EXPECT_EQ(endpoint->flow(), c.flow);
    }
}

TEST_F(WinEndpoints, OpensByIdAndNothingForUnknownIds) {
    std::wstring id = EndpointIdByName(L"QUIVEK USB PHONE Mono");
    auto endpoint = services.open_endpoint(id.c_str());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->id(), id);
    EXPECT_EQ(endpoint->flow(), up_direction::input);
    // Three kinds of bad id must give an empty pointer: well formed but naming no device,
    // malformed, and null.
    EXPECT_FALSE(
        services.open_endpoint(L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(services.open_endpoint(L"not an id"));
    EXPECT_FALSE(services.open_endpoint(nullptr));
}

TEST_F(WinEndpoints, EndpointAndSessionControls) {
    auto endpoint =
        services.open_endpoint(EndpointIdByName(L"QUIVEK USB PHONE Analog Stereo").c_str());
    ASSERT_TRUE(endpoint);
    auto volume = endpoint->activate_volume();
    ASSERT_TRUE(volume);
    // Starts outside the valid range, so a call that reports success without writing the level
    // fails the checks below.
    float before = -1.0f;
    ASSERT_EQ(volume->get_level(&before), 0);
    EXPECT_GE(before, 0.0f);
    EXPECT_LE(before, 1.0f);
    // Wine refuses to set an endpoint's level; a refused set must change nothing.
    float after = -1.0f;
    if (volume->set_level(0.4f) == 0) {
        ASSERT_EQ(volume->get_level(&after), 0);
        EXPECT_NEAR(after, 0.4f, 0.01f);
        // The level belongs to the endpoint, not to this handle, so it is put back for whatever
        // uses the device next.
        volume->set_level(before);
    } else {
        ASSERT_EQ(volume->get_level(&after), 0);
        EXPECT_EQ(after, before);
    }
    // A nonzero flag must read back as exactly 1, so 5 gives 1. Ending on 0 leaves the endpoint
    // unmuted.
    for (int32_t flag : {5, 0}) {
        int32_t muted = -1;
        ASSERT_EQ(volume->set_mute(flag), 0);
        ASSERT_EQ(volume->get_mute(&muted), 0);
        EXPECT_EQ(muted, flag ? 1 : 0) << flag;
    }

    auto sessions = endpoint->activate_sessions();
    ASSERT_TRUE(sessions);
    // Wine keeps no session state for the process: each handle on the session has its own, so
    // reads go to the handle that was set.
    auto session = sessions->process_session();
    ASSERT_TRUE(session);
    struct Case {
        float set, read;
    };
    // Levels outside 0 to 1 are accepted and clamped: 1.7 reads back as 1.0 and -0.5 as 0.0. The
    // last case leaves the session at full level.
    for (Case c : {Case{0.25f, 0.25f}, Case{1.7f, 1.0f}, Case{-0.5f, 0.0f}, Case{1.0f, 1.0f}}) {
        ASSERT_EQ(session->set_level(c.set), 0) << c.set;
        float level = -1.0f;
        ASSERT_EQ(session->get_level(&level), 0);
        EXPECT_NEAR(level, c.read, 0.001f) << c.set;
    }
    for (int32_t flag : {1, 0}) {
        int32_t muted = -1;
        ASSERT_EQ(session->set_mute(flag), 0);
        ASSERT_EQ(session->get_mute(&muted), 0);
        EXPECT_EQ(muted, flag) << flag;
    }
}

// Whether the calling thread has COM: a test of its apartment that leaves it as it was.
bool ThreadHasCom() {
    // S_OK means this call was the thread's first initialization. S_FALSE means it was already
    // multithreaded, and RPC_E_CHANGED_MODE that it is single-threaded; both count as having COM.
    // Both success codes need a matching CoUninitialize, while the failure must not get one.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr != S_OK;
}

TEST_F(WinEndpoints, AThreadWithoutComIsLeftWithoutIt) {
    std::wstring id = EndpointIdByName(L"QUIVEK USB PHONE Analog Stereo");
    ASSERT_FALSE(id.empty());
    std::thread host([&] {
        EXPECT_FALSE(ThreadHasCom());
        {
            // The endpoint, session and list end with this scope, so the check after it also
            // covers whatever their destruction does with COM.
            auto endpoint = services.open_endpoint(id.c_str());
            // A fatal assertion inside the lambda returns from the lambda only, so the thread
            // still ends and join is reached.
            ASSERT_TRUE(endpoint);
            auto session = endpoint->activate_sessions()->process_session();
            ASSERT_TRUE(session);
            float level = -1.0f;
            EXPECT_EQ(session->get_level(&level), 0);
            std::vector<up_endpoint_info> endpoints;
            EXPECT_EQ(services.active_endpoints(&endpoints), 0);
            EXPECT_FALSE(endpoints.empty());
        }
        EXPECT_FALSE(ThreadHasCom()) << "COM was left on a host's thread";
    });
    host.join();
}

TEST_F(WinEndpoints, PreparedThreadsKeepTheirApartment) {
    std::thread catalogue([&] {
        ASSERT_EQ(services.prepare_thread(), 0);
        up_text16 id;
        EXPECT_GE(services.default_endpoint(up_direction::output, &id), 0);
        // Still single-threaded: asking for another apartment is refused.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();  // the one from prepare_thread, so the thread ends clean
    });
    catalogue.join();
    std::thread multithreaded([&] {
        // The thread picks its apartment first, so prepare_thread meets one that is already set
        // and must still report success.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(services.prepare_thread(), 0) << "a thread in another apartment can use COM";
        std::vector<up_endpoint_info> endpoints;
        EXPECT_EQ(services.active_endpoints(&endpoints), 0);
        CoUninitialize();
    });
    multithreaded.join();
}
}  // namespace
