// The mixer's endpoint implementation over Windows's real services: a stream's wave devices, as
// winmm names them, lead to their endpoints, whose controls the mixer reads and sets.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices/endpoint_catalogue.h"
#include "mixer/mixer.h"
#include "port/endpoints.h"
#include "port/wave.h"
#include "port/win32/winmm.h"
#include "rig_support.h"

namespace {
using wine_test::EndpointIdByName;
using wine_test::WineDefaults;

// A stream of the MME host API on chosen wave devices; names and counts are winmm's own.
class StreamOnWaveDevices : public up_wave_api {
  public:
    // The wave ids that stream_devices reports. A test sets them before it calls OpenMixer; left
    // alone, both sides are on the mapper.
    int32_t inputId = UP_WAVE_MAPPER, outputId = UP_WAVE_MAPPER;
    int device_count(up_direction side) override {
        return static_cast<int>(side == up_direction::input ? waveInGetNumDevs()
                                                            : waveOutGetNumDevs());
    }
    int device_name(up_direction side, int32_t id, char (&name)[UP_WAVE_NAME_CAPACITY]) override {
        int channels = 0;
        // The port's mapper id is translated to winmm's own constant; other ids pass through
        // unchanged.
        UINT wave = id == UP_WAVE_MAPPER ? WAVE_MAPPER : static_cast<UINT>(id);
        return win32::WaveCaps(side, wave, name, channels) == MMSYSERR_NOERROR ? UP_WAVE_OK
                                                                               : UP_WAVE_FAILED;
    }
    int host_devices(std::vector<up_wave_entry>* entries) override {
        *entries = win32::ListWaveEntries();
        return 0;
    }
    void note_stream(const void*, int32_t, int32_t) override {}
    void forget_stream(const void*) override {}
    // The answer is the same for any pointer, as are the devices below, so a test can pass the
    // address of a plain int as its stream.
    int stream_kind(const void*) override { return UP_WAVE_STREAM_LISTED; }
    bool stream_devices(const void*, int32_t* in, int32_t* out) override {
        *in = inputId;
        *out = outputId;
        return true;
    }
};

// The real services, noting which endpoints are opened.
class NotingServices : public up_endpoint_services {
  public:
    explicit NotingServices(up_endpoint_services& real) : real_(real) {}
    // Ids in the order the opens were made. It grows until a test clears it, so it has to be
    // cleared before the OpenMixer call under test.
    std::vector<std::wstring> opened;
    int prepare_thread() override { return real_.prepare_thread(); }
    int default_endpoint(up_direction flow, up_text16* id) override {
        return real_.default_endpoint(flow, id);
    }
    int active_endpoints(std::vector<up_endpoint_info>* endpoints) override {
        return real_.active_endpoints(endpoints);
    }
    std::unique_ptr<up_endpoint> open_endpoint(const TvChar16* id) override {
        return Note(real_.open_endpoint(id));
    }
    std::unique_ptr<up_endpoint> open_default_endpoint(up_direction flow) override {
        // Opening the default is noted in the same list as opening by id, so a fallback to the
        // default endpoint shows up in its place in the order.
        return Note(real_.open_default_endpoint(flow));
    }
    void set_default_endpoint(const TvChar16* id) override { real_.set_default_endpoint(id); }

  private:
    std::unique_ptr<up_endpoint> Note(std::unique_ptr<up_endpoint> e) {
        // A failed open still takes an entry, which keeps the positions of later opens meaningful.
        // The id is read before ownership passes back to the caller.
        opened.push_back(e ? e->id() : L"(none)");
        return e;
    }
    up_endpoint_services& real_;
};

// Finds a device id by its whole wave name, so the caller must give the name as winmm cuts it: at
// most 31 characters and a terminator. "Monitor of QUIVEK USB PHONE Ana" is exactly 31. The first
// match on the side wins, and -2 stands for no match.
int32_t WaveIdOf(up_direction side, const char* name) {
    for (const up_wave_entry& e : win32::ListWaveEntries()) {
        if (e.side == side && !strcmp(e.name, name)) return e.hostDeviceId;
    }
    return -2;
}

// Puts the chosen wave devices and the noting services in place of the installed ones for one
// test. The install calls return what was there before, and TearDown hands that back. The endpoint
// catalogue is freed on both sides of the exchange, so that one built under one set of services is
// not carried over to the other.
class WinMixer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!wine_test::RigPresent()) GTEST_SKIP() << "needs the audio rig (PULSE_SERVER)";
        FreeEndpointCatalogue();
        previousWave_ = up_wave_install(&wave_);
        previousServices_ = up_endpoints_install(&services_);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped. In that case nothing was installed and the
        // previous pointers are still null, so restoring them would install null.
        if (!wine_test::RigPresent()) return;
        up_wave_install(previousWave_);
        up_endpoints_install(previousServices_);
        FreeEndpointCatalogue();
    }
    StreamOnWaveDevices wave_;
    // Takes the real services while the fixture is being built, before SetUp installs this
    // wrapper; asking later would make it forward to itself.
    NotingServices services_{up_endpoints()};
    up_wave_api* previousWave_ = nullptr;
    up_endpoint_services* previousServices_ = nullptr;
    // Clears Wine's default choices when built and again when destroyed, which is after TearDown,
    // so the defaults a test sets do not outlast it.
    WineDefaults defaults_;
    int stream_ = 0;
};

TEST_F(WinMixer, OpensTheEndpointsOfTheStreamsDevices) {
    // Both defaults are set to the built-in devices, so an endpoint opened as the default can be
    // told from the handset's.
    ASSERT_TRUE(
        defaults_.Set(up_direction::output, EndpointIdByName(L"Built-in Audio Analog Stereo")));
    ASSERT_TRUE(defaults_.Set(up_direction::input, EndpointIdByName(L"Built-in Audio Microphone")));
    const std::wstring kBuiltinSpeaker = EndpointIdByName(L"Built-in Audio Analog Stereo");
    const std::wstring kBuiltinMic = EndpointIdByName(L"Built-in Audio Microphone");
    struct Case {
        const char* name;
        const char* input;  // wave names; null: the side is absent or on the mapper
        const char* output;
        std::wstring capture, render;  // the endpoints opened
    };
    const Case cases[] = {
        {"handset both ways", "QUIVEK USB PHONE Mono", "QUIVEK USB PHONE Analog Stereo",
         EndpointIdByName(L"QUIVEK USB PHONE Mono"),
         EndpointIdByName(L"QUIVEK USB PHONE Analog Stereo")},
        {"a monitor's cut name", "Monitor of QUIVEK USB PHONE Ana", "Built-in Audio Analog Stereo",
         EndpointIdByName(L"Monitor of QUIVEK USB PHONE Analog Stereo"), kBuiltinSpeaker},
        // No endpoint holds the mapper's name: the default capture endpoint.
        {"playback only", nullptr, "QUIVEK USB PHONE Analog Stereo", kBuiltinMic,
         EndpointIdByName(L"QUIVEK USB PHONE Analog Stereo")},
    };
    for (const Case& c : cases) {
        wave_.inputId = c.input ? WaveIdOf(up_direction::input, c.input) : UP_WAVE_MAPPER;
        wave_.outputId = c.output ? WaveIdOf(up_direction::output, c.output) : UP_WAVE_MAPPER;
        // WaveIdOf gives -2 for a name winmm does not list; this stops the case there instead of
        // opening a mixer on a bad id.
        ASSERT_GE(wave_.inputId, UP_WAVE_MAPPER) << c.name;
        ASSERT_GE(wave_.outputId, UP_WAVE_MAPPER) << c.name;
        services_.opened.clear();
        MixerPtr m = OpenMixer(&stream_);
        ASSERT_TRUE(m) << c.name;
        EXPECT_NE(m->controls, nullptr) << c.name;
        // One open for each side, capture first and render second. A retry or an extra lookup that
        // opens an endpoint would change the count.
        ASSERT_EQ(services_.opened.size(), 2u) << c.name;
        EXPECT_EQ(services_.opened[0], c.capture) << c.name;
        EXPECT_EQ(services_.opened[1], c.render) << c.name;
    }
    // On the output mapper the stream plays on wave output 0, whose endpoint is opened.
    char first[UP_WAVE_NAME_CAPACITY];
    // Which device is wave output 0 depends on winmm's order, so the expected id is looked up from
    // its name and not written into the test.
    ASSERT_EQ(up_wave_device_name(up_direction::output, 0, first), UP_WAVE_OK);
    wave_.inputId = UP_WAVE_MAPPER;
    wave_.outputId = UP_WAVE_MAPPER;
    services_.opened.clear();
    MixerPtr m = OpenMixer(&stream_);
    ASSERT_TRUE(m);
    ASSERT_EQ(services_.opened.size(), 2u);
    TvChar16 expected[kEndpointIdCapacity];
    ASSERT_TRUE(FindEndpointIdCopy(first, up_direction::output, expected)) << first;
    // Only the render side is checked here; the capture side on the mapper is covered by the
    // playback only case.
    EXPECT_EQ(services_.opened[1], std::wstring(expected));
}

TEST_F(WinMixer, ReadsAndSetsTheControls) {
    wave_.inputId = WaveIdOf(up_direction::input, "QUIVEK USB PHONE Mono");
    wave_.outputId = WaveIdOf(up_direction::output, "QUIVEK USB PHONE Analog Stereo");
    MixerPtr m = OpenMixer(&stream_);
    // The controls are tested along with the mixer, because the operations below are called
    // through it without further checks.
    ASSERT_TRUE(m && m->controls);
    float playback = m->ops.GetPlaybackVolume(*m);
    float capture = m->ops.GetCaptureVolume(*m);
    EXPECT_GT(playback, 0.0f) << "the rig's endpoints are at full level";
    EXPECT_LE(playback, 1.0f);
    EXPECT_GT(capture, 0.0f);
    EXPECT_LE(capture, 1.0f);
    EXPECT_GT(m->ops.GetSessionVolume(*m), 0.0f);
    // Wine keeps endpoint levels fixed (it refuses to set them): a refused set changes nothing.
    m->ops.SetPlaybackVolume(*m, 0.3f);
    float now = m->ops.GetPlaybackVolume(*m);
    // Either outcome passes: exactly the old level, or one within 0.01 of 0.3. From a full level
    // of 1.0, a reading of 0.305 passes and 0.5 fails, so a set that only partly took effect is
    // caught.
    EXPECT_TRUE(now == playback || std::abs(now - 0.3f) < 0.01f) << now;
    // Mute goes to the endpoint and to the session; either one muted reads as muted.
    for (int flag : {1, 0, 7, 0}) {
        m->ops.SetPlaybackMute(*m, flag);
        EXPECT_EQ(m->ops.GetPlaybackMute(*m), flag ? 1 : 0) << flag;
    }
    EXPECT_STREQ(m->ops.GetOutputControlName(*m, 3), "PCM");
    EXPECT_STREQ(m->ops.GetCaptureSourceName(*m, 9), "Master");
    EXPECT_EQ(m->ops.GetCaptureSourceIndex(*m), 0);
}
}  // namespace
