/*
 * Drives the mixer's table of operations against fake endpoints and checks where each call lands.
 * A test notes which input and output devices a stream uses, opens a mixer for the stream's
 * address, then either calls through `ops` and reads the fake's fields, or sets the fields and
 * reads back through `ops`. The stream has to be noted before the mixer is opened, because opening
 * picks the capture and render endpoints from its devices. The last tests cover openings that
 * fail, the fallback to default endpoints and the magic check that guards destruction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mixer/mixer.h"
#include "volume_fakes.h"

namespace {

class MixerTest : public ::testing::Test {
  protected:
    // Notes the stream first: OpenMixer gets nothing but the address, so the devices behind it
    // must already be on record in the world.
    MixerPtr Open(const char* input, const char* output) {
        world.NoteStream(&stream, input, output);
        return OpenMixer(&stream);
    }
    VolumeWorld world;
    int stream = 0;  // stands for an audio-library stream
};

// Null matches only null. With a null and b "PCM" the first half is false and strcmp is not
// reached; with both null the second half passes on !a, so strcmp sees only two real strings.
bool SameText(const char* a, const char* b) {
    return (a == nullptr) == (b == nullptr) && (!a || std::strcmp(a, b) == 0);
}

// What every read slot of a table gives; sets are checked against the endpoints.
struct Readings {
    int unitCount;
    const char* unitName;
    int outputCount;
    const char* outputName;
    int captureCount;
    const char* captureName;
    // -1 with the default table, 0 once endpoint controls are in place, so this one reading also
    // tells which table a mixer carries.
    int captureIndex;
    int aux1;
    int aux2;
    float aux1Level;
    float aux2Level;
};

void ExpectReadings(Mixer& m, const Readings& want) {
    // The name slots must answer the same for an item in range, past the end or negative, so each
    // reading is repeated with four item numbers and has one wanted value.
    for (int item : {0, 1, 7, -1}) {
        SCOPED_TRACE("item " + std::to_string(item));
        EXPECT_EQ(m.ops.GetUnitCount(m), want.unitCount);
        EXPECT_TRUE(SameText(m.ops.GetUnitName(m, item), want.unitName));
        EXPECT_EQ(m.ops.GetOutputControlCount(m), want.outputCount);
        EXPECT_TRUE(SameText(m.ops.GetOutputControlName(m, item), want.outputName));
        EXPECT_EQ(m.ops.GetCaptureSourceCount(m), want.captureCount);
        EXPECT_TRUE(SameText(m.ops.GetCaptureSourceName(m, item), want.captureName));
        EXPECT_EQ(m.ops.GetCaptureSourceIndex(m), want.captureIndex);
    }
    EXPECT_EQ(m.ops.QueryAux1(m), want.aux1);
    EXPECT_EQ(m.ops.QueryAux2(m), want.aux2);
    EXPECT_EQ(m.ops.GetAuxLevel1(m), want.aux1Level);
    EXPECT_EQ(m.ops.GetAuxLevel2(m), want.aux2Level);
}

TEST_F(MixerTest, StreamsOfOtherHostApisKeepTheDefaultTable) {
    // Values that differ both from the defaults and from what the setters below pass: a stray
    // write of 0.1 or an unmute that got through would show in the final checks.
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    FakeEndpoint& mic = world.Endpoint(u"tv_handset_mic");
    handset.level = 0.7f;
    handset.muted = 1;
    mic.level = 0.6f;
    for (int kind : {UP_WAVE_STREAM_OTHER, UP_WAVE_STREAM_UNKNOWN}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        world.wave.streamKinds[&stream] = kind;
        MixerPtr m = OpenMixer(&stream);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->magic, kMixerMagic);
        EXPECT_EQ(m->stream, &stream);
        EXPECT_FALSE(m->controls);
        ExpectReadings(*m, {0, nullptr, 0, nullptr, 0, nullptr, -1, 0, 0, 0.0f, 0.0f});
        EXPECT_EQ(m->ops.GetPlaybackVolume(*m), 0.0f);
        EXPECT_EQ(m->ops.GetSessionVolume(*m), 0.0f);
        EXPECT_EQ(m->ops.GetCaptureVolume(*m), 0.0f);
        EXPECT_EQ(m->ops.GetOutputControlVolume(*m, 0), 0.0f);
        EXPECT_EQ(m->ops.GetPlaybackMute(*m), 0);
        // 0 is the default table's answer. A mixer with endpoint controls answers 1, so the result
        // separates the two tables.
        EXPECT_EQ(m->ops.ApplySessionVolume(*m, 0.2f), 0);
        m->ops.SetPlaybackVolume(*m, 0.1f);
        m->ops.SetSessionVolume(*m, 0.1f);
        m->ops.SetOutputControlVolume(*m, 0, 0.1f);
        m->ops.SetCaptureVolume(*m, 0.1f);
        m->ops.SetPlaybackMute(*m, 0);
        m->ops.SelectCaptureSource(*m, 1);
        m->ops.SetAuxLevel1(*m, 0.1f);
        m->ops.SetAuxLevel2(*m, 0.1f);
    }
    // Nothing reached any endpoint.
    for (const FakeEndpoint& e : world.services.endpoints) {
        SCOPED_TRACE(std::string(e.id.begin(), e.id.end()));
        EXPECT_EQ(e.sessionLevel, 1.0f);
        EXPECT_EQ(e.sessionMuted, 0);
    }
    EXPECT_EQ(handset.level, 0.7f);
    EXPECT_EQ(handset.muted, 1);
    EXPECT_EQ(mic.level, 0.6f);
}

TEST_F(MixerTest, EndpointImplementationSlots) {
    MixerPtr m = Open(kHandsetWave, kHandsetWave);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->controls);
    ExpectReadings(*m, {0, nullptr, 1, "PCM", 1, "Master", 0, 0, 0, 0.0f, 0.0f});

    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    FakeEndpoint& mic = world.Endpoint(u"tv_handset_mic");
    // The item number is ignored: there is one output control, yet writing item 3 and reading item
    // 5 both reach the render endpoint's level.
    m->ops.SetOutputControlVolume(*m, 3, 0.25f);
    EXPECT_EQ(handset.level, 0.25f);
    EXPECT_EQ(m->ops.GetOutputControlVolume(*m, 5), 0.25f);
    m->ops.SetPlaybackVolume(*m, 0.5f);
    EXPECT_EQ(handset.level, 0.5f);
    EXPECT_EQ(m->ops.GetPlaybackVolume(*m), 0.5f);
    m->ops.SetCaptureVolume(*m, 0.375f);
    EXPECT_EQ(mic.level, 0.375f);
    EXPECT_EQ(m->ops.GetCaptureVolume(*m), 0.375f);

    // The unused slots stay inert over real endpoints too.
    m->ops.SelectCaptureSource(*m, 1);
    m->ops.SetAuxLevel1(*m, 0.1f);
    m->ops.SetAuxLevel2(*m, 0.1f);
    EXPECT_EQ(handset.level, 0.5f);
    EXPECT_EQ(mic.level, 0.375f);
    EXPECT_EQ(m->ops.GetCaptureSourceIndex(*m), 0);
}

TEST_F(MixerTest, SessionSlotsActOnTheRenderEndpointsSession) {
    MixerPtr m = Open(kHandsetWave, kHandsetWave);
    ASSERT_TRUE(m);
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    m->ops.SetSessionVolume(*m, 0.25f);
    EXPECT_EQ(handset.sessionLevel, 0.25f);
    // The session level and the endpoint level are separate values. Had the session slot written
    // the endpoint's level, this would read 0.25 instead of the untouched 1.0.
    EXPECT_EQ(handset.level, 1.0f);
    EXPECT_EQ(world.Endpoint(u"tv_handset_mic").sessionLevel, 1.0f);
    EXPECT_EQ(m->ops.GetSessionVolume(*m), 0.25f);
    EXPECT_EQ(m->ops.ApplySessionVolume(*m, 0.75f), 1);
    EXPECT_EQ(handset.sessionLevel, 0.75f);

    // A session that cannot be reached reads as 0.0 and takes nothing.
    handset.sessionUnreachable = true;
    EXPECT_EQ(m->ops.GetSessionVolume(*m), 0.0f);
    m->ops.SetSessionVolume(*m, 0.1f);
    // Still 1 although the level does not arrive, so callers cannot read this result as proof that
    // the session took the value.
    EXPECT_EQ(m->ops.ApplySessionVolume(*m, 0.1f), 1);
    handset.sessionUnreachable = false;
    EXPECT_EQ(handset.sessionLevel, 0.75f);
}

TEST_F(MixerTest, FailingControlsReadAsEmptyAndChangeNothing) {
    MixerPtr m = Open(kHandsetWave, kHandsetWave);
    ASSERT_TRUE(m);
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    FakeEndpoint& mic = world.Endpoint(u"tv_handset_mic");
    // Non-zero values go in before the controls start failing. A getter that ignored the failure
    // would give 0.5 or 1 instead of 0, and a setter that got through would leave 0.1 or an
    // unmuted endpoint.
    handset.level = 0.5f;
    handset.sessionLevel = 0.5f;
    handset.muted = 1;
    mic.level = 0.5f;
    handset.controlsFail = true;
    mic.controlsFail = true;
    EXPECT_EQ(m->ops.GetPlaybackVolume(*m), 0.0f);
    EXPECT_EQ(m->ops.GetSessionVolume(*m), 0.0f);
    EXPECT_EQ(m->ops.GetCaptureVolume(*m), 0.0f);
    EXPECT_EQ(m->ops.GetPlaybackMute(*m), 0);
    m->ops.SetPlaybackVolume(*m, 0.1f);
    m->ops.SetSessionVolume(*m, 0.1f);
    m->ops.SetCaptureVolume(*m, 0.1f);
    m->ops.SetPlaybackMute(*m, 0);
    handset.controlsFail = false;
    mic.controlsFail = false;
    EXPECT_EQ(handset.level, 0.5f);
    EXPECT_EQ(handset.sessionLevel, 0.5f);
    EXPECT_EQ(handset.muted, 1);
    EXPECT_EQ(mic.level, 0.5f);
}

TEST_F(MixerTest, MuteIsEitherTheEndpointsOrTheSessions) {
    struct Case {
        int32_t endpointMuted;
        int32_t sessionMuted;
        int want;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    MixerPtr m = Open(kHandsetWave, kHandsetWave);
    ASSERT_TRUE(m);
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    for (const Case& c : cases) {
        SCOPED_TRACE("endpoint " + std::to_string(c.endpointMuted) + ", session " +
                     std::to_string(c.sessionMuted));
        handset.muted = c.endpointMuted;
        handset.sessionMuted = c.sessionMuted;
        EXPECT_EQ(m->ops.GetPlaybackMute(*m), c.want);
        // Unmuting has to clear both flags. In the case {0, 1}, clearing the endpoint's alone
        // would leave the session muted and the reading at 1.
        m->ops.SetPlaybackMute(*m, 0);
        EXPECT_EQ(handset.muted, 0);
        EXPECT_EQ(handset.sessionMuted, 0);
        EXPECT_EQ(m->ops.GetPlaybackMute(*m), 0);
        m->ops.SetPlaybackMute(*m, 1);
        EXPECT_EQ(handset.muted, 1);
        EXPECT_EQ(handset.sessionMuted, 1);
    }
    // Mute is the render side's only.
    EXPECT_EQ(world.Endpoint(u"tv_handset_mic").muted, 0);
    EXPECT_EQ(world.Endpoint(u"tv_handset_mic").sessionMuted, 0);
}

TEST_F(MixerTest, StreamDevicesChooseTheEndpoints) {
    struct Case {
        const char* name;
        const char* input;   // the stream's devices; null: the side is absent
        const char* output;  // "mapper": the side's mapper entry
        const char* wantCapture;
        const char* wantRender;
    };
    const Case cases[] = {
        {"handset both ways", kHandsetWave, kHandsetWave, "tv_handset_mic", "tv_handset"},
        {"built-in both ways", kBuiltinWave, kBuiltinWave, "tv_builtin_mic", "tv_builtin"},
        {"mixed", kHandsetWave, kBuiltinWave, "tv_handset_mic", "tv_builtin"},
        // The input mapper's name is no endpoint's: the default capture endpoint.
        {"output only", nullptr, kHandsetWave, "tv_builtin_mic", "tv_handset"},
        // No output, or the output mapper: wave output device 0.
        {"input only", kHandsetWave, nullptr, "tv_handset_mic", "tv_builtin"},
        {"output mapper", kHandsetWave, "mapper", "tv_handset_mic", "tv_builtin"},
        {"input mapper", "mapper", kHandsetWave, "tv_builtin_mic", "tv_handset"},
    };
    // Distinct levels tell the endpoints apart.
    world.Endpoint(u"tv_builtin").level = 0.125f;
    world.Endpoint(u"tv_builtin_mic").level = 0.25f;
    world.Endpoint(u"tv_handset").level = 0.5f;
    world.Endpoint(u"tv_handset_mic").level = 0.75f;
    // Widens the id one char at a time, which is right only because the ids in the table are plain
    // ASCII.
    auto levelOf = [&](const char* id) {
        return world.Endpoint(up_text16(id, id + std::strlen(id))).level;
    };
    // Turns a table entry into a device index: null gives -1 for an absent side, and "mapper" is
    // looked up under that side's own mapper name, since input and output have different ones.
    auto deviceIndex = [&](up_direction side, const char* name) {
        if (!name) return -1;
        if (std::strcmp(name, "mapper") == 0) {
            return world.wave.IndexOf(side, side == up_direction::input
                                                ? world.wave.inputMapperName
                                                : world.wave.outputMapperName);
        }
        return world.wave.IndexOf(side, name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same stream address is noted again for each case, replacing the devices of the case
        // before. For "mixed" the capture reading must be 0.75 (tv_handset_mic) and the playback
        // reading 0.125 (tv_builtin).
        world.wave.note_stream(&stream, deviceIndex(up_direction::input, c.input),
                               deviceIndex(up_direction::output, c.output));
        MixerPtr m = OpenMixer(&stream);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ops.GetCaptureVolume(*m), levelOf(c.wantCapture));
        EXPECT_EQ(m->ops.GetPlaybackVolume(*m), levelOf(c.wantRender));
    }
}

TEST_F(MixerTest, UnknownDeviceNameFallsBackToTheDefaultEndpoint) {
    // The wave device list knows this name but no endpoint carries it, so both sides must land on
    // the defaults, told apart by 0.125 and 0.25.
    world.wave.SetDevices({{"USB Headset"}}, {{"USB Headset"}});
    world.Endpoint(u"tv_builtin").level = 0.125f;
    world.Endpoint(u"tv_builtin_mic").level = 0.25f;
    MixerPtr m = Open("USB Headset", "USB Headset");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ops.GetPlaybackVolume(*m), 0.125f);
    EXPECT_EQ(m->ops.GetCaptureVolume(*m), 0.25f);
}

TEST_F(MixerTest, EndpointsThatCannotBeOpenedGiveNoMixer) {
    struct Case {
        const char* name;
        void (*breakIt)(VolumeWorld& w);
    };
    const Case cases[] = {
        {"no capture endpoint at all",
         [](VolumeWorld& w) {
             // The higher index goes first. Erasing index 1 first would shift the element at 3
             // down to 2, and the second erase would hit the wrong place.
             w.services.endpoints.erase(w.services.endpoints.begin() + 3);
             w.services.endpoints.erase(w.services.endpoints.begin() + 1);
             w.services.captureDefault.clear();
         }},
        {"render volume unavailable",
         [](VolumeWorld& w) { w.Endpoint(u"tv_handset").volumeUnavailable = true; }},
        {"render sessions unavailable",
         [](VolumeWorld& w) { w.Endpoint(u"tv_handset").sessionsUnavailable = true; }},
        {"capture volume unavailable",
         [](VolumeWorld& w) { w.Endpoint(u"tv_handset_mic").volumeUnavailable = true; }},
        {"capture sessions unavailable",
         [](VolumeWorld& w) { w.Endpoint(u"tv_handset_mic").sessionsUnavailable = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // OpenMixer is passed only the stream, so each case counts on this newly built world being
        // the one consulted while the fixture's own is still alive. A fresh world also keeps one
        // case's damage out of the next.
        VolumeWorld local;
        c.breakIt(local);
        local.NoteStream(&stream, kHandsetWave, kHandsetWave);
        EXPECT_FALSE(OpenMixer(&stream));
    }
}

TEST_F(MixerTest, ListedStreamWhoseDevicesCannotBeHadGivesNoMixer) {
    world.wave.streamKinds[&stream] = UP_WAVE_STREAM_LISTED;  // listed, but never noted
    EXPECT_FALSE(OpenMixer(&stream));
}

TEST_F(MixerTest, OpenEndpointControlsWithoutIdsUsesTheDefaults) {
    Mixer m;
    // This mixer lives on the stack and does not come from OpenMixer, so the test fills in the
    // default table itself and later calls Dispose directly instead of DestroyMixer.
    m.ops = MixerDefaultOps();
    world.Endpoint(u"tv_builtin").level = 0.125f;
    ASSERT_EQ(OpenEndpointControls(m, nullptr, nullptr), 1);
    EXPECT_EQ(m.ops.GetPlaybackVolume(m), 0.125f);
    m.ops.Dispose(m);
    EXPECT_FALSE(m.controls);

    // A failure leaves no controls and the default table.
    world.Endpoint(u"tv_handset").volumeUnavailable = true;
    // The capture id comes first, then the render id. Only the render side is broken here, so a
    // capture side that opened must not be left behind in the mixer.
    EXPECT_EQ(OpenEndpointControls(m, u"tv_handset_mic", u"tv_handset"), 0);
    EXPECT_FALSE(m.controls);
    EXPECT_EQ(m.ops.GetCaptureSourceIndex(m), -1);
}

TEST_F(MixerTest, WrongMagicIsNeverDestroyed) {
    MixerPtr m = Open(kHandsetWave, kHandsetWave);
    ASSERT_TRUE(m);
    // Takes the pointer out of its owner, so that the two DestroyMixer calls below are the only
    // ones this object gets.
    Mixer* raw = m.release();
    raw->magic = 0x12345678;
    DestroyMixer(raw);
    // Still allocated and still holding its controls (a freed object would trip the sanitizer).
    EXPECT_EQ(raw->magic, 0x12345678u);
    ASSERT_TRUE(raw->controls);
    // With the magic restored the mixer can really be destroyed; without this step the test would
    // leak it and its controls.
    raw->magic = kMixerMagic;
    DestroyMixer(raw);
    DestroyMixer(nullptr);
}

}  // namespace
