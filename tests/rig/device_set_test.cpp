// A device added or taken away while the module runs is seen by the next start of the audio
// library, with the device list a full re-initialisation gives, though PortAudio itself is
// initialised again only when the device set may have changed.
#include <portaudio.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "devices/audio_library.h"
#include "faults_support.h"
#include "port/wave.h"

namespace {
using namespace tvfaults;

// PortAudio's device names in index order, and the module's default devices, after one start.
struct Listing {
    std::vector<std::string> names;
    std::string output, input;
    bool operator==(const Listing& o) const {
        return names == o.names && output == o.output && input == o.input;
    }
};

std::string NameOf(PaDeviceIndex device) {
    const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    return info && info->name ? info->name : "(none)";
}

Listing StartAndList(bool full) {
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
    AudioLibraryRestartAlways(full);
    Listing listing;
    if (AudioLibraryFreshStart() == paNoError) {
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) listing.names.push_back(NameOf(i));
        listing.output = EntryName(AudioLibraryDefaultOutputDevice());
        listing.input = EntryName(AudioLibraryDefaultInputDevice());
    }
    AudioLibraryTerminate();
    AudioLibraryRestartAlways(false);
    return listing;
}

bool Lists(const Listing& listing, const std::string& name) {
    return std::find(listing.names.begin(), listing.names.end(), name) != listing.names.end();
}

// The module on the rig, with one more ALSA configuration file of the test's own in the path.
class DeviceSet : public ModuleOnRig {
  protected:
    void SetUp() override {
        const char* path = getenv("ALSA_CONFIG_PATH");
        savedPath_ = path ? path : "";
        ModuleOnRig::SetUp();
        extra_ = folder / "extra.conf";
        WriteExtra("");
        setenv("ALSA_CONFIG_PATH", (savedPath_ + ":" + extra_.string()).c_str(), 1);
    }
    void TearDown() override {
        ModuleOnRig::TearDown();
        setenv("ALSA_CONFIG_PATH", savedPath_.c_str(), 1);
        StartAndList(true);  // the next suite starts from the rig's own list
    }
    void WriteExtra(const std::string& text) {
        std::ofstream f(extra_, std::ios::trunc);
        f << text;
    }
    std::string savedPath_;
    fs::path extra_;
};

const std::string kExtraPcm = std::string(R"(pcm."Tonvela Extra" {
    type asym
    playback.pcm { type pulse device )") +
                              tvtest::kBuiltinSink + R"( }
    capture.pcm { type pulse device )" +
                              tvtest::kBuiltinSource + R"( }
    hint { show on description "Tonvela Extra" }
}
)";

TEST_F(DeviceSet, AnAlsaPcmAddedOrRemovedIsListedAsByAFullStart) {
    struct Step {
        const char* what;
        std::string config;
        bool listed;
    };
    const Step steps[] = {
        {"added", kExtraPcm, true},
        {"removed", "", false},
        {"added again", kExtraPcm, true},
    };
    Listing before = StartAndList(false);
    ASSERT_FALSE(Lists(before, "Tonvela Extra"));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        WriteExtra(step.config);
        Listing seen;
        EXPECT_TRUE(WaitFor(1000, [&] {
            seen = StartAndList(false);
            return Lists(seen, "Tonvela Extra") == step.listed;
        }));
        EXPECT_EQ(seen, StartAndList(true));
        // Unchanged since: the next start lists the same.
        EXPECT_EQ(StartAndList(false), seen);
    }
}

// A handset unplugged is no device: the next volume call reads the system default's levels (the
// built-in card's), and the handset's again once it is back.
TEST_F(DeviceSet, HandsetSinkAndSourceGoneAndBackAreSeenByTheNextVolumeCall) {
    struct Case {
        const char* what;
        bool sink;
    };
    tvtest::SetSinkVolume(tvtest::kBuiltinSink, 0.25);
    tvtest::SetSourceVolume(tvtest::kBuiltinSource, 0.25);
    const int handsetLevel = 65535, builtinLevel = static_cast<int>(0.25 * 65535);
    for (const Case& c : {Case{"the handset's sink", true}, Case{"the handset's source", false}}) {
        SCOPED_TRACE(c.what);
        int playback = -1, session = -1, mic = -1;
        ASSERT_EQ(GetPhoneVolume(&playback, &session), 0);
        ASSERT_EQ(GetMicVolume(&mic), 0);
        EXPECT_EQ(playback, handsetLevel);
        EXPECT_EQ(mic, handsetLevel);
        const Listing withHandset = StartAndList(false);
        ASSERT_EQ(withHandset.output, tvtest::kHandsetSinkDescription);
        ASSERT_EQ(withHandset.input, tvtest::kHandsetSourceDescription);

        if (c.sink) {
            tvtest::UnloadSink(tvtest::kHandsetSink);
        } else {
            tvtest::UnloadSource(tvtest::kHandsetSource);
        }
        auto level = [&] {
            int got = -1;
            if (c.sink) {
                if (GetPhoneVolume(&got, &session) != 0) return -1;
            } else if (GetMicVolume(&got) != 0) {
                return -1;
            }
            return got;
        };
        EXPECT_TRUE(WaitFor(1500, [&] { return std::abs(level() - builtinLevel) <= 2; }))
            << level();
        const Listing without = StartAndList(false);
        EXPECT_EQ((c.sink ? without.output : without.input).find(tvtest::kHandsetDevice),
                  std::string::npos);
        EXPECT_EQ(without, StartAndList(true));

        tvtest::ResetRig();
        tvtest::SetSinkVolume(tvtest::kBuiltinSink, 0.25);
        tvtest::SetSourceVolume(tvtest::kBuiltinSource, 0.25);
        EXPECT_TRUE(WaitFor(1500, [&] { return std::abs(level() - handsetLevel) <= 2; }))
            << level();
        EXPECT_EQ(StartAndList(false), withHandset);
        EXPECT_EQ(StartAndList(false), StartAndList(true));
    }
}

}  // namespace

namespace {

// Reads answered from what the server last reported still show a change made outside at once:
// each change is read back right after it was made, again and again.
TEST_F(DeviceSet, VolumesAndMuteReadRightAfterAChangeMadeOutside) {
    struct Change {
        const char* what;
        std::function<void(int)> make;  // step 0, 1, 2, ...
        std::function<int(int)> expected;
        std::function<int()> read;
    };
    auto level = [](int step) { return 0.2 + 0.15 * (step % 5); };
    auto asVolume = [&level](int step) { return static_cast<int>(level(step) * 65535); };
    const Change changes[] = {
        {"the handset sink's volume",
         [&](int step) { tvtest::SetSinkVolume(tvtest::kHandsetSink, level(step)); }, asVolume,
         [] {
             int playback = -1, session = -1;
             GetPhoneVolume(&playback, &session);
             return playback;
         }},
        {"the handset sink's mute",
         [](int step) { tvtest::SetSinkMute(tvtest::kHandsetSink, step % 2 == 0); },
         [](int step) { return step % 2 == 0 ? 1 : 0; }, [] { return GetPhoneMute(); }},
        {"the handset microphone's volume",
         [&](int step) { tvtest::SetSourceVolume(tvtest::kHandsetSource, level(step)); }, asVolume,
         [] {
             int mic = -1;
             GetMicVolume(&mic);
             return mic;
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        for (int step = 0; step < 8; ++step) {
            c.make(step);
            EXPECT_NEAR(c.read(), c.expected(step), 2) << "step " << step;
        }
    }
}

}  // namespace

namespace {

// The idle module takes its last choice again while nothing it depends on has changed: a
// default moved outside, or a flag set, is still acted on by the next idle poll or volume call.
TEST_F(DeviceSet, ADefaultOrAFlagChangedWhileIdleIsActedOnByTheNextStart) {
    using tvtest::DefaultSink;
    using tvtest::DefaultSource;
    auto playback = [] {
        int p = -1, s = -1;
        return GetPhoneVolume(&p, &s) == 0 ? p : -1;
    };
    tvtest::SetSinkVolume(tvtest::kHandsetSink, 0.7);
    tvtest::SetSinkVolume(tvtest::kBuiltinSink, 0.3);
    const int handset = static_cast<int>(0.7 * 65535), builtin = static_cast<int>(0.3 * 65535);
    // The first start moved the defaults away from the handset.
    ASSERT_TRUE(WaitFor(1500, [] { return DefaultSink() == tvtest::kBuiltinSink; }));
    ASSERT_TRUE(WaitFor(1500, [] { return DefaultSource() == tvtest::kBuiltinSource; }));

    struct Case {
        const char* what;
        std::function<void()> change, undo;
        std::function<bool()> seen;
    };
    const Case cases[] = {
        {"the default sink set to the handset",
         [] { tvtest::SetDefaultSink(tvtest::kHandsetSink); }, [] {},
         [] { return DefaultSink() == tvtest::kBuiltinSink; }},
        {"the default source set to the handset's",
         [] { tvtest::SetDefaultSource(tvtest::kHandsetSource); }, [] {},
         [] { return DefaultSource() == tvtest::kBuiltinSource; }},
        {"the default input flag cleared: the handset becomes the default sink",
         [] { PhoneSetDefaultInputDevice(0); }, [] { PhoneSetDefaultInputDevice(1); },
         [] { return DefaultSink() == tvtest::kHandsetSink; }},
        {"the current output flag set: the volume is the other device's",
         [] { PhoneSetCurOutputDevice(1); }, [] { PhoneSetCurOutputDevice(0); },
         [&] { return std::abs(playback() - builtin) <= 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two calls: the second one's start takes the choice again.
        EXPECT_NEAR(playback(), handset, 2);
        EXPECT_NEAR(playback(), handset, 2);
        c.change();
        // The poll runs a second after the last call; its start, and on PipeWire the session
        // manager's own handling of a default, take a moment more on a busy machine.
        EXPECT_TRUE(WaitFor(3000, c.seen));
        c.undo();
        EXPECT_TRUE(WaitFor(3000, [] {
            return DefaultSink() == tvtest::kBuiltinSink &&
                   DefaultSource() == tvtest::kBuiltinSource;
        }));
        EXPECT_NEAR(playback(), handset, 2);
    }
}

}  // namespace
