// Device selection over Windows's real services: the catalogue over MMDevice, the wave names of
// winmm, and the handset rule over both, with a policy object of our own that really moves Wine's
// system defaults.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/device_flags.h"
#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"
#include "port/endpoints.h"
#include "port/wave.h"
#include "port/win32/winmm.h"
#include "rig_support.h"

namespace {
using wine_test::EndpointIdByName;
using wine_test::FakePolicyRegistration;
using wine_test::WineDefaults;

// Copies one char per wide character, so it is faithful only for plain ASCII names such as the
// ones the rig's devices carry; it is no UTF-8 conversion.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

TEST(WinWaveList, MapperFirstThenEveryDeviceOfEachSide) {
    std::vector<up_wave_entry> entries = win32::ListWaveEntries();
    up_direction side = up_direction::input;
    int32_t nextId = UP_WAVE_MAPPER;
    for (const up_wave_entry& e : entries) {
        if (e.side != side) {
            ASSERT_EQ(side, up_direction::input) << "inputs after outputs";
            EXPECT_EQ(nextId, up_wave_device_count(up_direction::input));
            side = e.side;
            nextId = UP_WAVE_MAPPER;
        }
        EXPECT_EQ(e.hostDeviceId, nextId) << e.name;
        nextId = e.hostDeviceId + 1;
        bool input = side == up_direction::input;
        EXPECT_EQ(e.maxInputChannels > 0, input) << e.name;
        EXPECT_EQ(e.maxOutputChannels > 0, !input) << e.name;
        EXPECT_EQ(e.audioDevice, -1);
        char name[UP_WAVE_NAME_CAPACITY];
        EXPECT_EQ(up_wave_device_name(side, e.hostDeviceId, name), UP_WAVE_OK);
        EXPECT_STREQ(name, e.name);
        if (e.hostDeviceId == UP_WAVE_MAPPER) {
            const char* suffix = input ? " - Input" : " - Output";
            std::string n = e.name;
            EXPECT_EQ(n.substr(n.size() - std::strlen(suffix)), suffix) << n;
        }
    }
    EXPECT_EQ(side, up_direction::output);
    EXPECT_EQ(nextId, up_wave_device_count(up_direction::output));
    char name[UP_WAVE_NAME_CAPACITY] = "stale";
    EXPECT_EQ(
        up_wave_device_name(up_direction::input, up_wave_device_count(up_direction::input), name),
        UP_WAVE_FAILED);
    EXPECT_STREQ(name, "");
}

TEST(WinWaveList, TheRigsDevicesByTheir31ByteNames) {
    if (!wine_test::RigPresent()) GTEST_SKIP() << "needs the audio rig (PULSE_SERVER)";
    struct Case {
        up_direction side;
        const char* name;
    };
    const Case cases[] = {
        {up_direction::input, "QUIVEK USB PHONE Mono"},
        {up_direction::input, "Built-in Audio Microphone"},
        {up_direction::input, "Monitor of QUIVEK USB PHONE Ana"},  // cut to 31 bytes
        {up_direction::output, "QUIVEK USB PHONE Analog Stereo"},
        {up_direction::output, "Built-in Audio Analog Stereo"},
    };
    std::vector<up_wave_entry> entries = win32::ListWaveEntries();
    for (const Case& c : cases) {
        int found = 0;
        for (const up_wave_entry& e : entries) found += e.side == c.side && !strcmp(e.name, c.name);
        EXPECT_EQ(found, 1) << c.name;
    }
}

TEST(WinWaveList, AudioLibraryIndexesBesideTheEntries) {
    auto entry = [](up_direction side, int32_t id, const char* name) {
        up_wave_entry e{};
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.side = side;
        e.hostDeviceId = id;
        e.audioDevice = 99;
        return e;
    };
    const std::vector<up_wave_entry> list = {
        entry(up_direction::input, UP_WAVE_MAPPER, "Wine Sound Mapper - Input"),
        entry(up_direction::input, 0, "QUIVEK USB PHONE Mono"),
        entry(up_direction::input, 1, "Monitor of QUIVEK USB PHONE Ana"),
        entry(up_direction::output, UP_WAVE_MAPPER, "Wine Sound Mapper - Output"),
        entry(up_direction::output, 0, "QUIVEK USB PHONE Analog Stereo"),
    };
    using Device = win32::AudioLibraryDevice;
    constexpr up_direction kIn = up_direction::input, kOut = up_direction::output;
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::vector<int32_t> expected;  // per entry
    };
    const Case cases[] = {
        {"same devices, other names",
         {{10, kIn, "Microsoft Sound Mapper - Input"},
          {11, kIn, "Headset (QUIVEK USB PHONE Mono)"},
          {12, kIn, "Monitor"},
          {13, kOut, "Microsoft Sound Mapper - Output"},
          {14, kOut, "Speakers"}},
         {10, 11, 12, 13, 14}},
        {"outputs listed first",
         {{3, kOut, "Mapper"},
          {4, kOut, "Speakers"},
          {5, kIn, "Mapper"},
          {6, kIn, "a"},
          {7, kIn, "b"}},
         {5, 6, 7, 3, 4}},
        {"one passed over: by name, longer names too",
         {{20, kIn, "Microsoft Sound Mapper - Input"},
          {21, kIn, "Monitor of QUIVEK USB PHONE Analog Stereo"},
          {22, kOut, "Microsoft Sound Mapper - Output"},
          {23, kOut, "QUIVEK USB PHONE Analog Stereo"}},
         {20, -1, 21, 22, 23}},
        {"no such host API", {}, {-1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        std::vector<up_wave_entry> entries = list;
        win32::AssignAudioDevices(entries, c.devices);
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].audioDevice, c.expected[i]) << c.name << ", entry " << i;
        }
    }
}

// winmm's real list, with list positions standing in for the audio library's device indexes: the
// lane has no audio library, and the rule reads only the winmm side of the list.
class WinmmWithoutAudioLibrary : public up_wave_api {
  public:
    int device_count(up_direction side) override {
        return static_cast<int>(side == up_direction::input ? waveInGetNumDevs()
                                                            : waveOutGetNumDevs());
    }
    int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
        int channels = 0;
        UINT wave = id == UP_WAVE_MAPPER ? WAVE_MAPPER : static_cast<UINT>(id);
        return win32::WaveCaps(side, wave, name, channels) == MMSYSERR_NOERROR ? UP_WAVE_OK
                                                                               : UP_WAVE_FAILED;
    }
    int host_devices(std::vector<up_wave_entry>* entries) override {
        *entries = win32::ListWaveEntries();
        for (size_t i = 0; i < entries->size(); ++i) (*entries)[i].audioDevice = int32_t(i);
        return 0;
    }
    void note_stream(const void*, int32_t, int32_t) override {}
    void forget_stream(const void*) override {}
    int stream_kind(const void*) override { return UP_WAVE_STREAM_UNKNOWN; }
    bool stream_devices(const void*, int32_t*, int32_t*) override { return false; }
};

// The endpoint catalogue and the four flags are global state shared by the tests, so the fixture
// clears them around each one.
class WinDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves SetUp at once and the test body does not run, but TearDown still
        // does; freeing a catalogue that was not built only returns -1.
        if (!wine_test::RigPresent()) GTEST_SKIP() << "needs the audio rig (PULSE_SERVER)";
        FreeEndpointCatalogue();
    }
    void TearDown() override {
        FreeEndpointCatalogue();
        // Puts the flags back after the handset rule test, which writes a different combination
        // for each case.
        g_curInputFlag = 0;
        g_curOutputFlag = 0;
        g_defaultInputFlag = 1;
        g_defaultOutputFlag = 1;
    }
    WineDefaults defaults_;
};

TEST_F(WinDevices, TheCatalogueHoldsTheRigsEndpointsAndDefaults) {
    std::wstring handsetSpeaker = EndpointIdByName(L"QUIVEK USB PHONE Analog Stereo");
    std::wstring builtinMic = EndpointIdByName(L"Built-in Audio Microphone");
    ASSERT_TRUE(defaults_.Set(up_direction::output, handsetSpeaker));
    ASSERT_TRUE(defaults_.Set(up_direction::input, builtinMic));
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    EXPECT_EQ(BuildEndpointCatalogue(), 1);
    const EndpointCatalogue* catalogue = CurrentEndpointCatalogue();
    ASSERT_TRUE(catalogue);
    std::vector<up_endpoint_info> endpoints;
    ASSERT_EQ(up_endpoints().active_endpoints(&endpoints), 0);
    ASSERT_EQ(catalogue->recordCount, endpoints.size());
    for (uint32_t j = 0; j < catalogue->recordCount; ++j) {
        const EndpointRecord& r = catalogue->records[j];
        EXPECT_EQ(std::wstring(r.endpointId), endpoints[j].id);
        EXPECT_EQ(r.dataFlow, endpoints[j].flow);
        EXPECT_EQ(std::string(r.friendlyName.get()), Narrow(endpoints[j].friendlyName));
    }
    EXPECT_EQ(std::wstring(catalogue->renderDefaultId), handsetSpeaker);
    EXPECT_EQ(std::wstring(catalogue->captureDefaultId), builtinMic);
    EXPECT_STREQ(catalogue->records[catalogue->renderDefaultIndex].friendlyName.get(),
                 "QUIVEK USB PHONE Analog Stereo");
    EXPECT_STREQ(catalogue->records[catalogue->captureDefaultIndex].friendlyName.get(),
                 "Built-in Audio Microphone");
    EXPECT_EQ(FreeEndpointCatalogue(), 0);
    EXPECT_EQ(FreeEndpointCatalogue(), -1);
}

TEST_F(WinDevices, FindEndpointIdWithWaveNames) {
    struct Case {
        const char* waveName;
        up_direction flow;
        const wchar_t* expect;  // friendly name of the endpoint found, or null
    };
    const Case cases[] = {
        {"QUIVEK USB PHONE Mono", up_direction::input, L"QUIVEK USB PHONE Mono"},
        {"QUIVEK USB PHONE Mono", up_direction::output, nullptr},
        {"QUIVEK USB PHONE Analog Stereo", up_direction::output, L"QUIVEK USB PHONE Analog Stereo"},
        // The speaker's name is inside its monitor's, which is a capture endpoint.
        {"QUIVEK USB PHONE Analog Stereo", up_direction::input,
         L"Monitor of QUIVEK USB PHONE Analog Stereo"},
        {"Monitor of QUIVEK USB PHONE Ana", up_direction::input,
         L"Monitor of QUIVEK USB PHONE Analog Stereo"},
        {"Monitor of QUIVEK USB PHONE Ana", up_direction::output, nullptr},
        {"Built-in Audio Microphone", up_direction::input, L"Built-in Audio Microphone"},
        {"quivek usb phone", up_direction::output, nullptr},
    };
    for (const Case& c : cases) {
        TvChar16 id[kEndpointIdCapacity];
        bool found = FindEndpointIdCopy(c.waveName, c.flow, id);
        const char* flow = c.flow == up_direction::input ? "capture" : "render";
        EXPECT_EQ(found, c.expect != nullptr) << c.waveName << " " << flow;
        if (c.expect) {
            EXPECT_EQ(std::wstring(id), EndpointIdByName(c.expect)) << c.waveName << " " << flow;
        }
    }
    // Every wave device finds an endpoint of its own flow whose name contains the wave name.
    std::vector<up_endpoint_info> endpoints;
    ASSERT_EQ(up_endpoints().active_endpoints(&endpoints), 0);
    for (const up_wave_entry& e : win32::ListWaveEntries()) {
        if (e.hostDeviceId == UP_WAVE_MAPPER) continue;
        const up_direction flow = e.side;
        TvChar16 id[kEndpointIdCapacity];
        ASSERT_TRUE(FindEndpointIdCopy(e.name, flow, id)) << e.name;
        for (const up_endpoint_info& info : endpoints) {
            if (info.id != id) continue;
            EXPECT_EQ(info.flow, flow) << e.name;
            EXPECT_NE(Narrow(info.friendlyName).find(e.name), std::string::npos) << e.name;
        }
    }
}

// The endpoint of a flow whose friendly name holds a wave name: the first in the services' order.
std::wstring EndpointHolding(const char* waveName, up_direction flow) {
    std::vector<up_endpoint_info> endpoints;
    if (up_endpoints().active_endpoints(&endpoints) != 0) return L"";
    for (const up_endpoint_info& e : endpoints) {
        if (e.flow == flow && Narrow(e.friendlyName).find(waveName) != std::string::npos)
            return e.id;
    }
    return L"";
}

// The roles of one side's devices in winmm's list: Wine orders the devices by ids that each
// prefix draws at random, so which device follows the handset is found at run time.
struct Roles {
    int32_t handset = -1;      // the first entry of the side that holds the device string
    int32_t alternative = -1;  // the next entry after it that is no mapper, when it is this side's
    int32_t other = -1;        // the built-in device's entry
};

Roles FindRoles(const std::vector<up_wave_entry>& entries, up_direction side, const char* other) {
    Roles r;
    for (int32_t i = 0; i < int32_t(entries.size()); ++i) {
        const up_wave_entry& e = entries[i];
        if (e.side == side && !strcmp(e.name, other)) r.other = i;
        if (r.handset < 0 && e.side == side && strstr(e.name, "QUIVEK USB PHONE")) r.handset = i;
    }
    for (int32_t j = r.handset + 1; r.handset >= 0 && j < int32_t(entries.size()); ++j) {
        if (entries[j].hostDeviceId == UP_WAVE_MAPPER) continue;
        if (entries[j].side == side) r.alternative = j;
        break;
    }
    return r;
}

// The rule's outcomes over winmm's real list and the real catalogue, with the policy object
// moving Wine's defaults.
TEST_F(WinDevices, TheHandsetRuleOverTheRealDeviceList) {
    FakePolicyRegistration policy;
    ASSERT_TRUE(policy.ok());
    WinmmWithoutAudioLibrary wave;
    up_wave_api* previous = up_wave_install(&wave);
    const std::vector<up_wave_entry> entries = win32::ListWaveEntries();

    enum Role { Handset, Alternative, Other, Unchanged };
    struct Case {
        bool handsetIsDefault;
        bool hasAlternative;  // rows for the other kind of list are passed over
        int32_t endpointFlag, currentFlag;
        Role library;  // the module's default device of the side
        Role system;   // the system default endpoint of the side afterwards
    };
    const Case cases[] = {
        {true, true, 1, 0, Handset, Alternative},   {true, true, 1, 5, Alternative, Alternative},
        {true, true, 2, 1, Alternative, Unchanged}, {true, true, -1, 0, Handset, Unchanged},
        {true, false, 1, 1, Handset, Unchanged},    {true, false, 0, 0, Handset, Unchanged},
        {false, true, 0, 0, Handset, Handset},      {false, false, 0, 1, Other, Handset},
        {false, true, 1, 0, Handset, Unchanged},    {false, false, -1, 1, Other, Unchanged},
    };
    struct Side {
        const char* name;
        up_direction side;  // also the flow of its endpoints
        const char* other;
        std::atomic<int32_t>& endpointFlag;
        std::atomic<int32_t>& currentFlag;
        std::atomic<int32_t>& oppositeEndpointFlag;
    };
    const Side sides[] = {
        {"output", up_direction::output, "Built-in Audio Analog Stereo", g_defaultInputFlag,
         g_curOutputFlag, g_defaultOutputFlag},
        {"input", up_direction::input, "Built-in Audio Microphone", g_defaultOutputFlag,
         g_curInputFlag, g_defaultInputFlag},
    };
    for (const Side& side : sides) {
        for (const Case& c : cases) {
            std::string name = std::string(side.name) +
                               (c.handsetIsDefault ? " handset" : " other") + " flags " +
                               std::to_string(c.endpointFlag) + "/" + std::to_string(c.currentFlag);
            // Wine lists the default device of a side first, so the list is read once the
            // default is in place.
            std::vector<up_wave_entry> before = win32::ListWaveEntries();
            Roles roles = FindRoles(before, side.side, side.other);
            ASSERT_GE(roles.handset, 0) << name;
            ASSERT_GE(roles.other, 0) << name;
            std::wstring defaultId = EndpointHolding(
                before[c.handsetIsDefault ? roles.handset : roles.other].name, side.side);
            ASSERT_TRUE(defaults_.Set(side.side, defaultId)) << name;
            ASSERT_EQ(WineDefaults::Current(side.side), defaultId) << name;
            std::vector<up_wave_entry> entries = win32::ListWaveEntries();
            roles = FindRoles(entries, side.side, side.other);
            if (c.hasAlternative != (roles.alternative >= 0)) continue;
            side.endpointFlag = c.endpointFlag;
            side.currentFlag = c.currentFlag;
            side.oppositeEndpointFlag = 2;  // the other side switches nothing
            FreeEndpointCatalogue();
            HostDeviceChoice choice;
            ASSERT_EQ(InitialiseHostDevices(&choice), 0) << name;
            ASSERT_EQ(choice.entries.size(), entries.size()) << name;
            for (size_t i = 0; i < entries.size(); ++i) {
                ASSERT_STREQ(choice.entries[i].name, entries[i].name) << name;
            }
            int32_t chosen = side.side == up_direction::input ? choice.defaultInputDevice
                                                              : choice.defaultOutputDevice;
            int32_t expected = c.library == Handset       ? roles.handset
                               : c.library == Alternative ? roles.alternative
                                                          : roles.other;
            ASSERT_GE(chosen, 0) << name;
            EXPECT_EQ(chosen, expected) << name << ": chose " << entries[chosen].name;
            auto endpointOf = [&](int32_t entry) {
                return EndpointHolding(entries[entry].name, side.side);
            };
            std::wstring after = c.system == Unchanged ? defaultId
                                 : c.system == Handset ? endpointOf(roles.handset)
                                                       : endpointOf(roles.alternative);
            EXPECT_EQ(WineDefaults::Current(side.side), after) << name;
        }
    }
    up_wave_install(previous);
}
}  // namespace
