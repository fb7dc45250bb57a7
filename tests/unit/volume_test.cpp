#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "devices/audio_library.h"
#include "mixer/volume.h"
#include "support/module_fixture.h"
#include "tonvela.h"
#include "volume_fakes.h"

namespace {
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Divides in double and rounds to float once. The tests compare levels with exact equality, so
// this must round just as the tested conversion does.
float Level(uint32_t n) {
    return static_cast<float>(n / 65535.0);
}

TEST(VolumeConversions, EveryVolumeSurvivesSetThenGet) {
    int failures = 0;
    for (uint32_t n = 0; n <= 65535; ++n) {
        // The counter is raised only on a mismatch, and just the first five are printed, so a
        // broken conversion does not flood the output with 65536 lines.
        if (LevelToVolume(VolumeToLevel(n)) != static_cast<int>(n) && ++failures <= 5) {
            ADD_FAILURE() << n << " reads back as " << LevelToVolume(VolumeToLevel(n));
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(VolumeConversions, PollTruncatesToTheVolumeOrOneBelow) {
    int failures = 0;
    for (uint32_t n = 0; n <= 65535; ++n) {
        int got = PollLevelToVolume(VolumeToLevel(n));
        // A float slightly under n/65535 truncates to n - 1, so setting 100 is reported as 99.
        // 65535 is exactly 1.0 and comes back whole.
        if ((got != static_cast<int>(n) && got != static_cast<int>(n) - 1) && ++failures <= 5) {
            ADD_FAILURE() << n << " is reported as " << got;
        }
    }
    EXPECT_EQ(failures, 0);
    struct Case {
        uint32_t set;
        int reported;
    };
    for (Case c : {Case{0, 0}, Case{100, 99}, Case{32768, 32767}, Case{65535, 65535}}) {
        EXPECT_EQ(PollLevelToVolume(VolumeToLevel(c.set)), c.reported) << c.set;
    }
}

TEST(VolumeConversions, OutOfRangeArgumentsBecomeTheMaximum) {
    const int64_t args[] = {65535, 65536, 70000, 0x7FFFFFFF, -1, -65535, INT32_MIN};
    for (int64_t a : args) {
        // The cast turns negative values into large unsigned ones: -1 becomes 4294967295, far
        // above 65535, and so means full volume.
        EXPECT_EQ(VolumeToLevel(static_cast<uint32_t>(a)), 1.0f) << a;
    }
    // No mixer reads as -1.0, a negative volume.
    EXPECT_LT(LevelToVolume(-1.0f), 0);
    EXPECT_EQ(LevelToVolume(0.0f), 0);
}

// The probe stand-in: a mixer over the fakes on the handset's devices, counted.
VolumeWorld* g_world = nullptr;
// Its address alone matters: the fixture notes it as a stream on the handset, and FakeProbe opens
// its mixer from it.
int g_probeStream = 0;
// Atomic because the monitor thread, too, can reach the probe through the poll.
std::atomic<int> g_probes{0};
std::atomic<bool> g_probeFails{false};
std::atomic<int32_t> g_probeMode{-1};
std::atomic<Mixer*> g_probeGives{nullptr};  // when set, the probe returns this object

ModuleRef g_ctxForProbe;

MixerPtr FakeProbe(up_device_look) {
    ++g_probes;
    if (ModuleRef ctx = ModuleAcquire()) g_probeMode = ctx->mode.load();
    if (Mixer* m = g_probeGives.load()) return MixerPtr(m);
    if (g_probeFails) return nullptr;
    return OpenMixer(&g_probeStream);
}

// Keeps the monitor thread from probing or posting, so the counts and messages in a test come from
// its own calls.
void NoPoll(ModuleContext&) {}

class VolumeTest : public tvtest::ModuleFixture {
  protected:
    void SetUp() override {
        g_world = &world;
        world.NoteStream(&g_probeStream, kHandsetWave, kHandsetWave);
        g_probes = 0;
        g_probeFails = false;
        g_probeMode = -1;
        g_probeGives = nullptr;
        previousProbe_ = g_probeMixer.exchange(&FakeProbe);
        previousPoll_ = g_modulePoll.exchange(&NoPoll);
        ASSERT_NO_FATAL_FAILURE(ModuleFixture::SetUp());
        ctx = ModuleAcquire();
        ASSERT_TRUE(ctx);
    }
    void TearDown() override {
        ctx.reset();
        ModuleFixture::TearDown();
        g_probeMixer = previousProbe_;
        g_modulePoll = previousPoll_;
        g_world = nullptr;
    }
    // The messages waiting now (waiting up to `ms` for the first).
    std::vector<TvMessage> Messages(int ms = 0) {
        std::vector<TvMessage> got;
        TvMessage msg;
        while (TvWindowGetMessage(window, got.empty() ? ms : 0, &msg) == 1) got.push_back(msg);
        return got;
    }
    // Sets a mode the way the player and recorder do, and a stream on the built-in output.
    void StartStream(int32_t mode, bool publish) {
        world.NoteStream(&activeStream, nullptr, kBuiltinWave);
        ModuleSetMode(*ctx, mode);
        if (publish) ctx->activeStream = &activeStream;
    }
    void EndStream() {
        ModuleForgetStream(&activeStream);
        ModuleSetMode(*ctx, ModeIdle);
    }

    VolumeWorld world;
    ModuleRef ctx;
    int activeStream = 0;
    ProbeMixerFn previousProbe_ = nullptr;
    ModulePollFn previousPoll_ = nullptr;
};

using SetFn = int (*)(unsigned int, unsigned int);

TEST_F(VolumeTest, PhoneVolumeSetThenGet) {
    struct Case {
        uint32_t playback, session;  // as passed (negative ints arrive as large unsigned)
        int readPlayback, readSession;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 2, 1, 2},
        {100, 65534, 100, 65534},
        {32768, 16384, 32768, 16384},
        {65535, 65535, 65535, 65535},
        {65536, 70000, 65535, 65535},
        {static_cast<uint32_t>(-1), static_cast<uint32_t>(INT32_MIN), 65535, 65535},
    };
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    // Both setters must have the same effect on the handset, so they share the cases.
    for (SetFn set : {&SetPhoneVolume, &SetDefaultAudioVolum}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.playback) + ", " + std::to_string(c.session));
            ASSERT_EQ(set(c.playback, c.session), 0);
            EXPECT_EQ(handset.level, Level(c.readPlayback));
            EXPECT_EQ(handset.sessionLevel, Level(c.readSession));
            // No readable volume is -7, so an output left unwritten would be noticed.
            int p = -7, s = -7;
            EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
            EXPECT_EQ(p, c.readPlayback);
            EXPECT_EQ(s, c.readSession);
        }
    }
    // Only the render endpoint and its session were touched.
    EXPECT_EQ(world.Endpoint(u"tv_handset_mic").level, 1.0f);
    EXPECT_EQ(world.Endpoint(u"tv_builtin").level, 1.0f);
    EXPECT_EQ(world.Endpoint(u"tv_builtin").sessionLevel, 1.0f);
}

TEST_F(VolumeTest, MicVolumeSetThenGet) {
    struct Case {
        uint32_t set;
        int read;
    };
    const Case cases[] = {{0, 0},         {1, 1},         {100, 100},
                          {40000, 40000}, {65535, 65535}, {static_cast<uint32_t>(-5), 65535}};
    FakeEndpoint& mic = world.Endpoint(u"tv_handset_mic");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(SetMicVolume(c.set), 0);
        EXPECT_EQ(mic.level, Level(c.read));
        int v = -7;
        EXPECT_EQ(GetMicVolume(&v), 0);
        EXPECT_EQ(v, c.read);
    }
    EXPECT_EQ(world.Endpoint(u"tv_handset").level, 1.0f);
}

TEST_F(VolumeTest, ZeroVolumesAreReadSuccessfully) {
    world.Endpoint(u"tv_handset").level = 0.0f;
    world.Endpoint(u"tv_handset").sessionLevel = 0.0f;
    world.Endpoint(u"tv_handset_mic").level = 0.0f;
    int p = -7, s = -7, mic = -7;
    // A failed read also leaves zeros in the outputs, so the return value is what tells silence
    // from failure.
    EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(GetMicVolume(&mic), 0);
    EXPECT_EQ(mic, 0);
}

TEST_F(VolumeTest, MuteExports) {
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    EXPECT_EQ(GetPhoneMute(), 0);
    // Either mute is enough for the phone to count as muted; here it is the session's, and at the
    // end of the test the endpoint's.
    handset.sessionMuted = 1;
    EXPECT_EQ(GetPhoneMute(), 1);
    MutePhone(0);
    EXPECT_EQ(handset.muted, 0);
    EXPECT_EQ(handset.sessionMuted, 0);
    EXPECT_EQ(GetPhoneMute(), 0);
    // Any nonzero argument mutes, and it is stored as 1 in both places.
    MutePhone(7);
    EXPECT_EQ(handset.muted, 1);
    EXPECT_EQ(handset.sessionMuted, 1);
    handset.sessionMuted = 0;
    EXPECT_EQ(GetPhoneMute(), 1);
}

TEST_F(VolumeTest, IdleExportsProbeInMixerAccessAndReturnToIdle) {
    int v = 0;
    const std::vector<void (*)()> exports = {
        [] {
            int a, b;
            GetPhoneVolume(&a, &b);
        },
        [] { SetPhoneVolume(1, 1); },
        [] { SetDefaultAudioVolum(1, 1); },
        [] {
            int a;
            GetMicVolume(&a);
        },
        [] { SetMicVolume(1); },
        [] { GetPhoneMute(); },
        [] { MutePhone(0); },
    };
    for (auto call : exports) {
        // The trace number is the position in the list above, starting at 0, and tells which
        // export failed.
        SCOPED_TRACE(v++);
        g_probes = 0;
        g_probeMode = -1;
        call();
        EXPECT_EQ(g_probes, 1);
        // The export leaves idle for the length of the access, so the probe sees ModeMixerAccess.
        EXPECT_EQ(g_probeMode, ModeMixerAccess);
        EXPECT_EQ(ctx->mode, ModeIdle);
    }
}

TEST_F(VolumeTest, WithoutAMixerNothingIsReadOrSet) {
    g_probeFails = true;
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    FakeEndpoint& mic = world.Endpoint(u"tv_handset_mic");
    handset.level = 0.5f;
    handset.muted = 1;
    mic.level = 0.5f;
    // Chosen so that the zeros expected below must have been written by the failing calls.
    int p = 777, s = 777, m = 777;
    EXPECT_EQ(GetPhoneVolume(&p, &s), -1);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(GetMicVolume(&m), -1);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(GetPhoneMute(), -1);
    // Without a mixer the setters still return 0, whereas the getters return -1; success here does
    // not mean that a level was set.
    EXPECT_EQ(SetPhoneVolume(1, 1), 0);
    EXPECT_EQ(SetDefaultAudioVolum(1, 1), 0);
    EXPECT_EQ(SetMicVolume(1), 0);
    MutePhone(0);
    EXPECT_EQ(handset.level, 0.5f);
    EXPECT_EQ(handset.sessionLevel, 1.0f);
    EXPECT_EQ(handset.muted, 1);
    EXPECT_EQ(mic.level, 0.5f);
    EXPECT_EQ(ctx->mode, ModeIdle);
}

TEST_F(VolumeTest, MixerWithAWrongMagicIsNotUsed) {
    MixerPtr made = OpenMixer(&g_probeStream);
    ASSERT_TRUE(made);
    // Ownership is taken out of the smart pointer because the same object is handed out by several
    // probes and must outlast them.
    Mixer* raw = made.release();
    raw->magic = 0;
    g_probeGives = raw;
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    handset.level = 0.5f;
    handset.muted = 1;
    int p = 777, s = 777;
    EXPECT_EQ(GetPhoneVolume(&p, &s), -1);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(GetPhoneMute(), -1);
    EXPECT_EQ(SetPhoneVolume(1, 1), 0);
    MutePhone(0);
    EXPECT_EQ(handset.level, 0.5f);
    EXPECT_EQ(handset.muted, 1);
    // A value that differs from the endpoint's 0.5, so a poll that used the mixer would post a
    // message and move the reference.
    ctx->lastPlaybackVolume = 0.25f;
    VolumeMutePoll(*ctx);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(ctx->lastPlaybackVolume, 0.25f);
    // Every user let it be; it is still ours to free.
    g_probeGives = nullptr;
    // Objects with another magic are left alone, so it must be right again for the mixer to be
    // freed.
    raw->magic = kMixerMagic;
    DestroyMixer(raw);
}

TEST_F(VolumeTest, NullVolumePointers) {
    int v = 0;
    EXPECT_EQ(GetPhoneVolume(nullptr, &v), -1);
    EXPECT_EQ(GetMicVolume(nullptr), -1);
    // Null is refused before any mixer is looked for.
    EXPECT_EQ(g_probes, 0);
    // The session pointer is optional.
    world.Endpoint(u"tv_handset").level = Level(1234);
    EXPECT_EQ(GetPhoneVolume(&v, nullptr), 0);
    EXPECT_EQ(v, 1234);
}

TEST_F(VolumeTest, DuringAStreamItsMixerIsUsedAndTheModeStays) {
    world.Endpoint(u"tv_builtin").level = Level(1000);
    world.Endpoint(u"tv_builtin").sessionLevel = Level(2000);
    world.Endpoint(u"tv_handset_mic").level = Level(3000);
    for (int32_t mode : {ModePlaying, ModeRecording}) {
        SCOPED_TRACE(mode);
        StartStream(mode, true);
        int p = 0, s = 0, mic = 0;
        EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
        EXPECT_EQ(p, 1000);
        EXPECT_EQ(s, 2000);
        // An output-only stream: the capture side is the system default.
        world.Endpoint(u"tv_builtin_mic").level = Level(4000);
        EXPECT_EQ(GetMicVolume(&mic), 0);
        EXPECT_EQ(mic, 4000);
        // The set goes to the stream's output, not to the handset. The starting levels are put
        // back below for the second mode.
        EXPECT_EQ(SetPhoneVolume(5000, 6000), 0);
        EXPECT_EQ(world.Endpoint(u"tv_builtin").level, Level(5000));
        EXPECT_EQ(world.Endpoint(u"tv_builtin").sessionLevel, Level(6000));
        world.Endpoint(u"tv_builtin").level = Level(1000);
        world.Endpoint(u"tv_builtin").sessionLevel = Level(2000);
        EXPECT_EQ(g_probes, 0);
        EXPECT_EQ(ctx->mode, mode);
        EndStream();
    }
}

TEST_F(VolumeTest, StreamNobodyNotedIsTakenOnTheModulesDefaultDevices) {
    // The fresh start picks the handset both ways; the system defaults are the built-in device.
    ASSERT_EQ(AudioLibraryFreshStart(), 0);
    world.Endpoint(u"tv_builtin").level = Level(1000);
    world.Endpoint(u"tv_builtin_mic").level = Level(2000);
    world.Endpoint(u"tv_handset").level = Level(3000);
    world.Endpoint(u"tv_handset_mic").level = Level(4000);
    struct Case {
        int32_t mode;
        int playback, mic;
    };
    // A playback plays on the default output (its capture side is the system default); a
    // recording records the default input (its render side is wave output device 0).
    const Case cases[] = {{ModePlaying, 3000, 2000}, {ModeRecording, 1000, 4000}};
    int unnoted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ModuleSetMode(*ctx, c.mode);
        ctx->activeStream = &unnoted;
        int p = 0, s = 0, mic = 0;
        EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
        EXPECT_EQ(GetMicVolume(&mic), 0);
        EXPECT_EQ(p, c.playback);
        EXPECT_EQ(mic, c.mic);
        // Looking up the stream must not leave an entry for it in the list.
        EXPECT_EQ(world.wave.streams.count(&unnoted), 0u);
        EXPECT_EQ(g_probes, 0);
        ModuleForgetStream(&unnoted);
        ModuleSetMode(*ctx, ModeIdle);
    }
    AudioLibraryTerminate();
}

TEST_F(VolumeTest, StartingStreamIsWaitedForThenUsed) {
    world.Endpoint(u"tv_builtin").level = Level(1000);
    for (int32_t mode : {ModePlaying, ModeRecording}) {
        SCOPED_TRACE(mode);
        StartStream(mode, false);
        std::thread publisher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ctx->activeStream = &activeStream;
        });
        int p = 0, s = 0;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
        long ms = MsSince(start);
        // Joined before EndStream, as a late store would otherwise publish the stream again after
        // it was forgotten.
        publisher.join();
        EXPECT_EQ(p, 1000);
        // Proves that the call waited for the 200 ms publisher. The limit is lower because the
        // publisher starts before the clock is read.
        EXPECT_GE(ms, 150);
        EXPECT_EQ(g_probes, 0);
        EXPECT_EQ(ctx->mode, mode);
        EndStream();
    }
}

TEST_F(VolumeTest, StartingStreamWaitIsBoundedAndNeverProbes) {
    for (int32_t mode : {ModePlaying, ModeRecording}) {
        SCOPED_TRACE(mode);
        StartStream(mode, false);
        int p = 777, s = 777;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(GetPhoneVolume(&p, &s), -1);
        long ms = MsSince(start);
        EXPECT_EQ(p, 0);
        EXPECT_EQ(s, 0);
        // The lower bound allows for timing jitter, and the wide upper one for a busy machine.
        EXPECT_GE(ms, kStreamWaitMs - 100);
        EXPECT_LT(ms, kStreamWaitMs + 3000);
        EXPECT_EQ(g_probes, 0);
        EXPECT_EQ(ctx->mode, mode);
        EndStream();
    }
}

TEST_F(VolumeTest, ShuttingDownModuleIsLeftAlone) {
    ModuleSetMode(*ctx, ModeShutdown);
    int p = 777, s = 777;
    EXPECT_EQ(GetPhoneVolume(&p, &s), -1);
    EXPECT_EQ(g_probes, 0);
    EXPECT_EQ(ctx->mode, ModeShutdown);
}

TEST(VolumeNoContext, ResultsWithoutAModule) {
    // Makes sure that no module is left over from elsewhere; this test does not use the fixture.
    UninitPhoneAudModule();
    int p = 777, s = 777, m = 777;
    EXPECT_EQ(GetPhoneVolume(&p, &s), -2);
    // The order of checks shows here: this getter looks at its pointer before the module and
    // returns -1, while GetMicVolume with null below returns -2.
    EXPECT_EQ(GetPhoneVolume(nullptr, &s), -1);
    EXPECT_EQ(p, 777);
    EXPECT_EQ(SetPhoneVolume(1, 1), -2);
    EXPECT_EQ(SetDefaultAudioVolum(1, 1), -2);
    EXPECT_EQ(GetMicVolume(&m), -2);
    EXPECT_EQ(GetMicVolume(nullptr), -2);
    EXPECT_EQ(m, 777);
    EXPECT_EQ(SetMicVolume(1), -2);
    // With no module the phone counts as not muted, unlike the -1 given when a module finds no
    // mixer.
    EXPECT_EQ(GetPhoneMute(), 0);
    MutePhone(1);
    EXPECT_EQ(GetVolumeMax(), 65535);
}

TEST_F(VolumeTest, FirstPollOnlyTakesTheReference) {
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    handset.level = Level(30000);
    handset.sessionLevel = Level(20000);
    VolumeMutePoll(*ctx);
    EXPECT_TRUE(Messages().empty());
    // The references start at -1.0, which means nothing was read yet; the first poll replaces them
    // without posting.
    EXPECT_EQ(ctx->lastPlaybackVolume, Level(30000));
    EXPECT_EQ(ctx->lastSessionVolume, Level(20000));
    VolumeMutePoll(*ctx);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(VolumeTest, PollReportsEachChangeTruncated) {
    struct Case {
        const char* name;
        float playback, session;
        uintptr_t wParam;
        intptr_t lParam;
    };
    // Each case changes something against the one before it, starting from 1.0 for both.
    // Truncation gives the expected numbers: 0.5 * 65535 = 32767.5 is posted as 32767, and 0.25 as
    // 16383.
    const Case cases[] = {
        {"playback", Level(100), 1.0f, 99, 65535},
        {"session", Level(100), 0.5f, 99, 32767},
        {"both", 0.25f, 0.0f, 16383, 0},
        {"to full", 1.0f, 1.0f, 65535, 65535},
    };
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    VolumeMutePoll(*ctx);
    ASSERT_TRUE(Messages().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handset.level = c.playback;
        handset.sessionLevel = c.session;
        VolumeMutePoll(*ctx);
        std::vector<TvMessage> got = Messages();
        // One message carries both volumes, playback in wParam and session in lParam, even if just
        // one or both changed.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, static_cast<unsigned>(MsgVolumeChanged));
        EXPECT_EQ(got[0].wParam, c.wParam);
        EXPECT_EQ(got[0].lParam, c.lParam);
        EXPECT_EQ(ctx->lastPlaybackVolume, c.playback);
        EXPECT_EQ(ctx->lastSessionVolume, c.session);
        // Unchanged: nothing more.
        VolumeMutePoll(*ctx);
        EXPECT_TRUE(Messages().empty());
    }
}

TEST_F(VolumeTest, PollReportsTheHostsOwnChange) {
    VolumeMutePoll(*ctx);
    ASSERT_EQ(SetPhoneVolume(100, 200), 0);
    VolumeMutePoll(*ctx);
    std::vector<TvMessage> got = Messages();
    ASSERT_EQ(got.size(), 1u);
    // A change made through the export is reported like any other, with truncation: 100 arrives as
    // 99 and 200 as 199.
    EXPECT_EQ(got[0].wParam, 99u);
    EXPECT_EQ(got[0].lParam, 199);
}

TEST_F(VolumeTest, PollPostsMutedAtEveryPollWhileMuted) {
    struct Case {
        int32_t endpoint, session;
        size_t mutedMessages;  // over three polls
    };
    // Mute is posted as a state, not as a change, so three polls give three messages. Both mutes
    // together still give one message a poll.
    const Case cases[] = {{0, 0, 0}, {1, 0, 3}, {0, 1, 3}, {1, 1, 3}};
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.endpoint) + std::to_string(c.session));
        handset.muted = c.endpoint;
        handset.sessionMuted = c.session;
        size_t muted = 0;
        for (int i = 0; i < 3; ++i) {
            VolumeMutePoll(*ctx);
            for (const TvMessage& m : Messages()) {
                EXPECT_EQ(m.message, static_cast<unsigned>(MsgMuted));
                EXPECT_EQ(m.wParam, 0u);
                EXPECT_EQ(m.lParam, 0);
                ++muted;
            }
        }
        EXPECT_EQ(muted, c.mutedMessages);
    }
}

TEST_F(VolumeTest, PollOutsideIdleReportsNothing) {
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    // Muted, so that a poll which did its work would be sure to post something.
    handset.muted = 1;
    for (int32_t mode : {ModePlaying, ModeRecording, ModeMixerAccess}) {
        SCOPED_TRACE(mode);
        ModuleSetMode(*ctx, mode);
        VolumeMutePoll(*ctx);
        EXPECT_TRUE(Messages().empty());
        // Still the starting value: outside idle the poll does not take a reference either.
        EXPECT_EQ(ctx->lastPlaybackVolume, -1.0f);
        ModuleSetMode(*ctx, ModeIdle);
    }
}

TEST_F(VolumeTest, PollWithoutWindowOrMixer) {
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    g_probeFails = true;
    VolumeMutePoll(*ctx);
    // A poll that finds no mixer leaves the reference alone, so the next successful one counts as
    // the first.
    EXPECT_EQ(ctx->lastPlaybackVolume, -1.0f);
    g_probeFails = false;
    // Without a window the references still move on.
    SetAudMessageHandle(nullptr);
    VolumeMutePoll(*ctx);
    handset.level = 0.5f;
    handset.muted = 1;
    VolumeMutePoll(*ctx);
    EXPECT_EQ(ctx->lastPlaybackVolume, 0.5f);
    // Set again before reading, to show that nothing was queued while there was no window.
    SetAudMessageHandle(window);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(VolumeTest, MonitorThreadPollsOnceASecondWhileIdle) {
    // Replaced while the module is running; the monitor picks up the new poll by itself.
    g_modulePoll = &VolumeMutePoll;
    FakeEndpoint& handset = world.Endpoint(u"tv_handset");
    {
        // The monitor thread reads the endpoint at the same time, so changes are made under the
        // services' lock, released before waiting for messages.
        std::lock_guard<std::recursive_mutex> hold(world.services.mutex);
        handset.muted = 1;
    }
    // Two polls' worth of MsgMuted.
    Clock::time_point start = Clock::now();
    int muted = 0;
    TvMessage msg;
    // Reads in steps of 100 ms so that the 4 second limit is noticed even if nothing arrives.
    while (muted < 2 && MsSince(start) < 4000) {
        if (TvWindowGetMessage(window, 100, &msg) == 1 && msg.message == MsgMuted) ++muted;
    }
    EXPECT_EQ(muted, 2);
    // The first message may come at once, but the second needs a further poll about a second
    // later; 900 leaves some slack.
    EXPECT_GE(MsSince(start), 900);

    {
        std::lock_guard<std::recursive_mutex> hold(world.services.mutex);
        handset.muted = 0;
        handset.level = Level(20000);
    }
    start = Clock::now();
    bool changed = false;
    while (!changed && MsSince(start) < 3000) {
        // Mute messages still queued from before the change are read and skipped.
        if (TvWindowGetMessage(window, 100, &msg) == 1 && msg.message == MsgVolumeChanged) {
            changed = true;
            // The poll truncates 20000 to 19999, whereas the export below returns the 20000 that
            // was set.
            EXPECT_EQ(msg.wParam, 19999u);
        }
    }
    EXPECT_TRUE(changed);
    // An export in the middle of it all parks the monitor and brings it back.
    int p = 0, s = 0;
    EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
    EXPECT_EQ(p, 20000);
}

}  // namespace
