#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/module.h"
#include "playback/audio_file_reader.h"
#include "playback/sound_player.h"
#include "reader_fixtures.h"
#include "support/fixtures.h"
#include "support/module_fixture.h"
#include "tonvela.h"

namespace {
using Clock = std::chrono::steady_clock;

// Widens byte by byte, which is right only for ASCII, so the paths passed here must stay ASCII.
std::u16string Utf16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// ---- Arithmetic -------------------------------------------------------------------------------

struct BytesCase {
    int32_t rate;
    int64_t ms;
    int32_t frame;
    int64_t bytes;
};

// The order of the two cuts shows in the 2 ms row: 44100 * 2 * 6 / 1000 is 529.2, truncated to
// 529, then cut to 528. A count that ended inside a frame would shift the channels of what
// follows.
TEST(PlayerArithmetic, BytesForMsCoversWholeFrames) {
    const BytesCase cases[] = {
        {44100, 7, 4, 1232},  // 1234.8 truncated, then aligned down to 308 frames
        {44100, 7, 1, 308},   // 8-bit mono: no alignment
        {44100, 1300, 4, 229320},
        {8000, 1, 2, 16},
        {22050, 3, 6, 396},     // 396.9: truncated, already whole frames
        {44100, 2, 6, 528},     // 529.2: 529 aligned down to 88 frames
        {44100, -7, 4, -1232},  // the remainder keeps the sign of the count
        {44100, 0, 4, 0},
        // Beyond 32 bits: 3.5 h of 44.1 kHz 16-bit stereo and 2 h of 48 kHz float stereo.
        {44100, 12600000, 4, 2222640000LL},
        {48000, 7200000, 8, 2764800000LL},
    };
    for (const BytesCase& c : cases) {
        EXPECT_EQ(BytesForMs(c.rate, c.ms, c.frame), c.bytes)
            << c.rate << " Hz, " << c.ms << " ms, frame " << c.frame;
    }
}

struct PositionCase {
    int32_t rate;
    int32_t channels;
    int32_t format;
    int64_t bytes;
    int64_t positionMs;
};

// A second has as many steps as a frame has bytes. In the first row 229320 bytes at 176400 bytes
// per second are 1.3 s; times 4 that is 5.2, truncated to 5, and 5 * 250 ms gives 1250.
TEST(PlayerArithmetic, PositionMovesInStepsOfTheFrameSize) {
    const PositionCase cases[] = {
        {44100, 2, SampleFormatS16, 229320, 1250},    // 1.3 s: q = 5, 250 ms steps
        {44100, 2, SampleFormatS16, 176399, 750},     // just short of 1 s
        {8000, 1, SampleFormatS16, 25600, 1500},      // 1.6 s: 500 ms steps
        {48000, 2, SampleFormatFloat, 499200, 1250},  // 1.3 s: 125 ms steps
        {8000, 1, SampleFormatU8, 10400, 1000},       // 1.3 s: 1000 ms steps
        {48000, 2, SampleFormatS32, 0, 0},
        // 3.5 h of 44.1 kHz 16-bit stereo: no wrap.
        {44100, 2, SampleFormatS16, 2222640000LL, 12600000},
        // Facts that give no position.
        {0, 2, SampleFormatS16, 1000, -1},
        {44100, 0, SampleFormatS16, 1000, -1},
        {44100, 2, 7, 1000, -1},
    };
    PlayerRef p = PlayerCreate();
    ASSERT_TRUE(p);
    // A position needs both an open stream and a running thread. The two flags are faked here, so
    // no audio device takes part.
    p->streamOpen = 1;
    p->running = 1;
    for (const PositionCase& c : cases) {
        p->sampleRate = c.rate;
        p->channels = c.channels;
        p->sampleFormat = c.format;
        p->bytesPlayed = c.bytes;
        EXPECT_EQ(PlayerPositionMs(*p), c.positionMs)
            << c.rate << " Hz, " << c.channels << " ch, format " << c.format << ", " << c.bytes;
    }
    // The last row left an unknown format behind. These facts give 1250 ms again, so each -1 below
    // comes from the one condition just changed.
    p->bytesPlayed = 229320;
    p->sampleRate = 44100;
    p->channels = 2;
    p->sampleFormat = SampleFormatS16;
    p->running = 0;
    EXPECT_EQ(PlayerPositionMs(*p), -1) << "no thread";
    p->running = 1;
    p->streamOpen = 0;
    EXPECT_EQ(PlayerPositionMs(*p), -1) << "no stream";
    p->streamOpen = 1;
    // The record can still be read afterwards because p holds a reference; it has merely stopped
    // being the current player.
    PlayerDestroy(p.get());
    EXPECT_EQ(PlayerPositionMs(*p), -1) << "not the current player";
    p->running = 0;
}

// ---- Exports without a module -----------------------------------------------------------------

TEST(PlaybackExports, RefuseWithoutModule) {
    // Makes sure that no module exists, whatever ran earlier in this process.
    UninitPhoneAudModule();
    int error = 99;
    EXPECT_EQ(PhoneOpenSoundFile(u"x.wav", 0, &error, nullptr), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_EQ(PhoneOpenSoundFile(u"x.wav", 0, nullptr, nullptr), nullptr);  // error not written
    auto* bogus = reinterpret_cast<TvPlayer*>(&error);                      // never dereferenced
    // A marker: both position and duration calls get &v, and a refused call must leave it as it
    // was.
    int64_t v = 42;
    EXPECT_EQ(PhonePlaySoundFile(bogus), 0);
    EXPECT_EQ(PhonePlaySoundFile(nullptr), 0);
    EXPECT_EQ(PausePlay(bogus), TV_ERR_STATE);
    EXPECT_EQ(ResumePlay(bogus), TV_ERR_STATE);
    EXPECT_EQ(GetCurPos(bogus, &v), TV_ERR_STATE);
    EXPECT_EQ(SetCurPos(bogus, 0), TV_ERR_STATE);
    EXPECT_EQ(GetDuration(bogus, &v), TV_ERR_STATE);
    EXPECT_EQ(v, 42);
    PhoneStopPlay(bogus);
}

// ---- Exports on a module, without playing -----------------------------------------------------

std::atomic<int> g_events[6];

// Stands in for the player's callback: it counts the event, then passes it on, so the module still
// follows the playback. Codes outside 0 to 5 are passed on uncounted, which keeps the index within
// g_events.
int CountingCallback(SoundPlayer* player, int code, int stopRequested) {
    if (code >= 0 && code < 6) ++g_events[code];
    return PlayerReportToModule(player, code, stopRequested);
}

class PlayerModule : public tvtest::ModuleFixture {
  protected:
    PlayerModule() : ModuleFixture(kNoModuleWindow) {}
    void SetUp() override {
        for (auto& e : g_events) e = 0;
        ASSERT_NO_FATAL_FAILURE(ModuleFixture::SetUp());
        tone_ = tvtest::FixturePath(tvtest::FixtureKind::WavS16Stereo44k);
        ASSERT_TRUE(fixtures::Exists(tone_));
    }
    int32_t Mode() { return ModuleAcquire()->mode; }
    TvPlayer* Open(const std::string& path, int* error) {
        return PhoneOpenSoundFile(Utf16(path).c_str(), 0, error, window);
    }
    bool NoMessage() {
        TvMessage m;
        return TvWindowGetMessage(window, 0, &m) == 0;
    }
    std::string tone_;
};

TEST_F(PlayerModule, UnopenableFileFailsAndLeavesModuleIdle) {
    const std::string files[] = {fixtures::Dir() + "/no-such.wav",
                                 tvtest::FixturePath(tvtest::FixtureKind::RandomBytes),
                                 tvtest::FixturePath(tvtest::FixtureKind::NoAudio)};
    const char* messages[] = {"open input file error\n", "open input file error\n", ""};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i]);
        int error = 99;
        testing::internal::CaptureStderr();
        TvPlayer* p = Open(files[i], &error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), messages[i]);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(error, TV_ERR_FAILED);
        EXPECT_EQ(Mode(), ModeIdle);
        EXPECT_FALSE(PlayerExists());
        EXPECT_TRUE(NoMessage());
    }
    // A path that cannot be converted is not opened either.
    const TvChar16 unpaired[] = {u'a', 0xD800, u'b', 0};
    int error = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PhoneOpenSoundFile(unpaired, 0, &error, window), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open input file error\n");
    EXPECT_EQ(error, TV_ERR_FAILED);
    EXPECT_EQ(Mode(), ModeIdle);
}

TEST_F(PlayerModule, OpenedPlayerAnswersBeforePlaying) {
    int error = 99;
    TvPlayer* p = Open(tone_, &error);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(error, TV_OK);
    EXPECT_EQ(Mode(), ModePlaying);
    EXPECT_EQ(ModuleAcquire()->playbackWindow, window);
    PlayerAcquire(p)->callback = &CountingCallback;

    int64_t v = -5;
    EXPECT_EQ(GetDuration(p, &v), TV_OK);
    EXPECT_EQ(v, tvtest::FixtureOf(tvtest::FixtureKind::WavS16Stereo44k).durationMs);
    EXPECT_EQ(GetDuration(p, nullptr), TV_ERR_FAILED);
    v = -5;
    EXPECT_EQ(GetCurPos(p, &v), TV_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(GetCurPos(p, nullptr), TV_ERR_FAILED);

    // No stream yet: a pause changes nothing and reports nothing; seeks are dropped.
    EXPECT_EQ(PausePlay(p), TV_OK);
    EXPECT_EQ(PlayerAcquire(p)->state, PlayerNotStarted);
    EXPECT_EQ(g_events[PlayerEventPause], 0);
    const struct {
        int64_t position;
        int result;
    } seeks[] = {{0, TV_OK},    {1500, TV_OK},
                 {3000, TV_OK}, {3001, TV_ERR_DURATION},
                 {-250, TV_OK}, {INT64_MAX, TV_ERR_DURATION}};
    for (const auto& s : seeks) {
        EXPECT_EQ(SetCurPos(p, s.position), s.result) << s.position;
        EXPECT_EQ(PlayerAcquire(p)->seekPending, 0);
    }

    // A second open while this player exists, and any open during a recording, are refused.
    int second = 99;
    EXPECT_EQ(Open(tone_, &second), nullptr);
    EXPECT_EQ(second, TV_ERR_STATE);
    EXPECT_TRUE(PlayerAcquire(p)) << "the first player is untouched";

    // Other handles are no player.
    auto* stale = reinterpret_cast<TvPlayer*>(&second);
    EXPECT_EQ(GetDuration(stale, &v), TV_ERR_DURATION);
    EXPECT_EQ(SetCurPos(stale, 0), TV_ERR_DURATION);
    EXPECT_EQ(PausePlay(stale), TV_OK);
    EXPECT_EQ(PhonePlaySoundFile(stale), 0);
    PhoneStopPlay(stale);
    EXPECT_EQ(Mode(), ModePlaying) << "a stale handle leaves the live player's mode alone";

    // Stopping a never-started player frees it, idles the module and posts nothing.
    PhoneStopPlay(p);
    EXPECT_FALSE(PlayerExists());
    EXPECT_EQ(Mode(), ModeIdle);
    EXPECT_EQ(ModuleAcquire()->playbackWindow, window) << "no playback ran to clear it";
    EXPECT_TRUE(NoMessage());
    EXPECT_EQ(g_events[PlayerEventEnd], 0);

    // After the end every control is refused.
    EXPECT_EQ(PausePlay(p), TV_ERR_STATE);
    EXPECT_EQ(ResumePlay(p), TV_ERR_STATE);
    EXPECT_EQ(GetCurPos(p, &v), TV_ERR_STATE);
    EXPECT_EQ(SetCurPos(p, 0), TV_ERR_STATE);
    EXPECT_EQ(GetDuration(p, &v), TV_ERR_STATE);
}

// After UninitPhoneAudModule a new module's idle poll restarts the audio library at once: the
// ended playback's thread must already be done with its stream and the library.
TEST_F(PlayerModule, UninitReturnsOnceThePlaybackReleasedTheDevice) {
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        int error = 99;
        TvPlayer* p = Open(tone_, &error);
        ASSERT_NE(p, nullptr);
        PlayerRef player = PlayerAcquire(p);
        ASSERT_NE(PhonePlaySoundFile(p), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i % 4)));
        UninitPhoneAudModule();
        EXPECT_EQ(player->threadAlive, 0);
        EXPECT_EQ(player->stream.load(), nullptr);
        ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
        ASSERT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
    }
}

TEST_F(PlayerModule, OpenRefusedDuringRecording) {
    // Sets the mode by hand; no recorder runs behind it.
    ModuleSetMode(*ModuleAcquire(), ModeRecording);
    int error = 99;
    EXPECT_EQ(Open(tone_, &error), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_EQ(Mode(), ModeRecording);
    // A refused open must not leave its window behind in the module.
    EXPECT_EQ(ModuleAcquire()->playbackWindow, nullptr);
    // Undone before TearDown, which would otherwise shut down a module that claims a recording.
    ModuleSetMode(*ModuleAcquire(), ModeIdle);
}

TEST_F(PlayerModule, ContainerWithoutDurationGivesNone) {
    std::string path = fixtures::Tone("no-duration.mka", "flac", 8000, 1, 1, 440, "-live 1");
    int error = 99;
    TvPlayer* p = Open(path, &error);
    ASSERT_NE(p, nullptr);
    int64_t v = 42;
    // An unknown duration is an error and not a length of 0. A seek is refused as well, even to 0,
    // because there is no range to check it against.
    EXPECT_EQ(GetDuration(p, &v), TV_ERR_DURATION);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(SetCurPos(p, 0), TV_ERR_DURATION);
    PhoneStopPlay(p);
    EXPECT_EQ(Mode(), ModeIdle);
}

TEST_F(PlayerModule, FailedThreadCreationLeavesPlayerStartable) {
    int error = 99;
    TvPlayer* p = Open(tone_, &error);
    ASSERT_NE(p, nullptr);
    // Makes the next thread creation fail. The play call must then take back its running mark, or
    // the stop below would wait for a thread that cannot report its end.
    up_test_fail_thread_creates(1);
    EXPECT_EQ(PhonePlaySoundFile(p), 0);
    EXPECT_EQ(PlayerAcquire(p)->state, PlayerNotStarted);
    EXPECT_EQ(PlayerAcquire(p)->running, 0);
    // The stop does not wait for a thread that never came.
    auto start = Clock::now();
    PhoneStopPlay(p);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(PlayerExists());
    EXPECT_EQ(Mode(), ModeIdle);
    EXPECT_TRUE(NoMessage());
}

}  // namespace
