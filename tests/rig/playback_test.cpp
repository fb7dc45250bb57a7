// Sound-file playback on the audio rig: what reaches the handset's speaker (its sink's monitor),
// the window messages, the module's mode, and the controls while a file plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "playback/sound_player.h"
#include "support/fixtures.h"
#include "support/module_fixture.h"
#include "support/rig.h"
#include "support/signal.h"
#include "tonvela.h"

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tvtest::FixtureKind;

constexpr int kCaptureRate = 48000;
constexpr int kSlackMs = 2000;  // beyond a file's duration: start-up and the sink's latency

// The tests take t0 just after they set up the capture, so this elapsed time also serves as an
// approximate position inside the capture for Slice.
double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The mono mix of a capture between two times (ms from its start).
std::vector<float> Slice(const tvtest::Capture& c, double fromMs, double toMs) {
    std::vector<float> mono = c.Mono();
    // Turns a time into a sample index: 750 ms at 48000 Hz is index 36000. Times below zero become
    // 0 and times past the end become the size, so a range wholly outside the capture comes out
    // empty. fromMs must not be greater than toMs, or the iterator pair would be reversed.
    auto at = [&](double ms) {
        auto i = static_cast<size_t>(std::max(0.0, ms) * c.rate / 1000.0);
        return std::min(i, mono.size());
    };
    return std::vector<float>(mono.begin() + at(fromMs), mono.begin() + at(toMs));
}

// How much of a capture had sound, in ms.
double SoundMs(const tvtest::Capture& c) {
    // Adds up the sounding parts wherever they lie, so silence around the tone does not count:
    // half of a 4000 ms capture gives 2000 ms. This lets the tests record longer than the file
    // lasts.
    return tvtest::SoundFraction(c.Mono(), c.rate) * c.Ms();
}

bool OurStreamOnSink() {
    for (const tvtest::Stream& s : tvtest::SinkInputs()) {
        // Matches on the process id alone and does not compare the sink, so any sink-input of this
        // test process counts.
        if (s.pid == getpid()) return true;
    }
    return false;
}

// This process's sink-inputs now.
std::vector<uint32_t> OurStreams() {
    std::vector<uint32_t> ours;
    for (const tvtest::Stream& s : tvtest::SinkInputs())
        if (s.pid == getpid()) ours.push_back(s.index);
    return ours;
}

// Whether any of `streams` is still on the server. The idle poll's own short probe stream, which
// may be open at the moment of the look, is not one of them.
bool AnyStreamLeft(const std::vector<uint32_t>& streams) {
    // Compares indexes with an earlier snapshot, so a stream opened since then is ignored. An
    // empty snapshot would give false whatever is open, which is why the caller first asserts that
    // it holds something.
    for (uint32_t now : OurStreams())
        if (std::find(streams.begin(), streams.end(), now) != streams.end()) return true;
    return false;
}

class PlaybackRig : public tvtest::ModuleFixture {
  protected:
    PlaybackRig() : ModuleFixture(kOnRig | kNoModuleWindow) {}
    int32_t Mode() { return ModuleAcquire()->mode; }
    // Opens a fixture with the test's window as the receiver of its messages. A failed check does
    // not stop the test, so callers must still check the returned player for null.
    TvPlayer* Open(FixtureKind kind) {
        std::string path = tvtest::FixturePath(kind);
        // Widens byte by byte, which is right for ASCII paths only.
        std::u16string wide(path.begin(), path.end());
        // Starts at a value other than TV_OK, so the check below shows that the open itself wrote
        // the result.
        int error = 99;
        TvPlayer* p = PhoneOpenSoundFile(wide.c_str(), 0, &error, window);
        EXPECT_EQ(error, TV_OK) << path;
        return p;
    }
    std::optional<TvMessage> NextMessage(int timeoutMs) {
        TvMessage m;
        // Takes the message off the window. Any result but 1 becomes nullopt, so a timeout and a
        // failed call look the same to the caller.
        if (TvWindowGetMessage(window, timeoutMs, &m) == 1) return m;
        return std::nullopt;
    }
    // Waits for the end of a playback: MsgStreamFinished (0, 1) and the module idle.
    void ExpectFinished(int timeoutMs) {
        std::optional<TvMessage> m = NextMessage(timeoutMs);
        // A fatal failure here leaves only this helper; the calling test runs on with its own
        // checks.
        ASSERT_TRUE(m) << "no MsgStreamFinished";
        EXPECT_EQ(m->message, static_cast<unsigned>(MsgStreamFinished));
        EXPECT_EQ(m->wParam, 0u);
        EXPECT_EQ(m->lParam, 1);
        // Read at once, without polling: the module has to be idle before it posts the message,
        // not some time after.
        EXPECT_EQ(Mode(), ModeIdle);
        EXPECT_EQ(ModuleAcquire()->playbackWindow, nullptr);
    }
    // Polls the position until it reaches ms (bounded); the position reached.
    int64_t WaitPosition(TvPlayer* p, int64_t ms) {
        int64_t pos = 0;
        auto limit = Clock::now() + milliseconds(10000);
        // Ends early when the position can't be read, for instance because the playback is over,
        // and then returns the last value held. The position moves in steps and can pass ms, so
        // callers assert "at least" and not equality.
        while (GetCurPos(p, &pos) == TV_OK && pos < ms && Clock::now() < limit) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return pos;
    }
};

// ---- Every format plays to the end on the handset ----------------------------------------------

class PlaybackFormats : public PlaybackRig, public ::testing::WithParamInterface<FixtureKind> {};

TEST_P(PlaybackFormats, PlaysToTheEndOnTheHandset) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(GetParam());
    std::string path = tvtest::FixturePath(GetParam());
    // The audio the file really holds (a truncated file keeps about half of its duration).
    std::string pcm = tvtest::CliDecode(path, "s16le");
    // Two bytes per s16 sample: 176400 bytes of stereo at 44100 Hz make 1000 * 176400 / (2 * 2 *
    // 44100) = 1000 ms.
    double audioMs = 1000.0 * static_cast<double>(pcm.size()) / (2.0 * f.channels * f.sampleRate);
    // Without this, a decode that gave nothing would set the lower bound on the sound below to
    // zero, and silence would pass.
    ASSERT_GT(audioMs, 300);

    // Set up before the file is opened, so that the start of the tone falls inside the capture.
    tvtest::AsyncCapture capture(tvtest::SinkMonitor(tvtest::kHandsetSink), f.durationMs + kSlackMs,
                                 2, kCaptureRate);
    TvPlayer* p = Open(GetParam());
    ASSERT_NE(p, nullptr);
    // The open alone already puts the module in playing mode, before any play call.
    EXPECT_EQ(Mode(), ModePlaying);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    ExpectFinished(f.durationMs + kSlackMs);
    tvtest::Capture c = capture.Take();

    tvtest::SignalSummary s = tvtest::Summarize(c);
    EXPECT_NEAR(s.hz, f.toneHz, 5) << f.name;
    // For 2000 ms of audio this and the next check accept 1800 to 2100 ms of sound: a cut-off end
    // fails the first, repeated audio the second.
    EXPECT_GE(SoundMs(c), 0.9 * audioMs) << f.name;
    EXPECT_LE(SoundMs(c), audioMs + 100) << f.name;
    EXPECT_FALSE(OurStreamOnSink()) << "the stream was not closed";
}

// Runs while googletest registers the tests, before any fixture's SetUp, so it must not depend on
// what a fixture prepares.
std::vector<FixtureKind> PlayableKinds() {
    std::vector<FixtureKind> kinds;
    for (const tvtest::FixtureInfo& f : tvtest::PlayableFixtures()) kinds.push_back(f.kind);
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PlaybackFormats, ::testing::ValuesIn(PlayableKinds()),
                         [](const testing::TestParamInfo<FixtureKind>& info) {
                             std::string name = tvtest::FixtureOf(info.param).name;
                             // googletest accepts only letters, digits and underscores in these
                             // names, and they must be unique: two fixtures whose names differ
                             // only in punctuation would clash.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// ---- Controls ---------------------------------------------------------------------------------

TEST_F(PlaybackRig, StopEndsThePlaybackWithoutMessage) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavS16Stereo44k);
    tvtest::AsyncCapture capture(tvtest::SinkMonitor(tvtest::kHandsetSink), f.durationMs + 1000, 2,
                                 kCaptureRate);
    auto t0 = Clock::now();
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    ASSERT_GE(WaitPosition(p, 750), 750);
    std::this_thread::sleep_for(milliseconds(250));
    auto stopAt = MsSince(t0);
    // Taken while the file still plays, so that after the stop exactly these streams can be looked
    // for.
    const std::vector<uint32_t> playing = OurStreams();
    ASSERT_FALSE(playing.empty());
    PhoneStopPlay(p);
    EXPECT_LT(MsSince(t0) - stopAt, 1000) << "the stop waited too long";
    EXPECT_EQ(Mode(), ModeIdle);
    EXPECT_FALSE(PlayerExists());
    // With no message coming, this waits the full second, which also gives the server time to drop
    // the stream before the next check.
    EXPECT_FALSE(NextMessage(1000)) << "a stopped playback posts nothing";
    EXPECT_FALSE(AnyStreamLeft(playing)) << "the stream was not closed";
    tvtest::Capture c = capture.Take();
    EXPECT_NEAR(tvtest::DominantHz(Slice(c, 0, stopAt), kCaptureRate), f.toneHz, 5);
    // The 300 ms leave room for audio that the sink still held when the stop returned.
    EXPECT_LT(tvtest::Rms(Slice(c, stopAt + 300, c.Ms())), 0.001) << "sound after the stop";
}

TEST_F(PlaybackRig, PauseSilencesAndResumeContinues) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavS16Stereo44k);
    // Must stay well above the 500 ms skipped at the start of the pause below, or there is nothing
    // left to measure for silence.
    const int pauseMs = 1500;
    tvtest::AsyncCapture capture(tvtest::SinkMonitor(tvtest::kHandsetSink),
                                 f.durationMs + pauseMs + kSlackMs, 2, kCaptureRate);
    auto t0 = Clock::now();
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    ASSERT_GE(WaitPosition(p, 1000), 1000);
    EXPECT_EQ(PausePlay(p), TV_OK);
    double pausedAt = MsSince(t0);
    int64_t before = 0, during = 0;
    EXPECT_EQ(GetCurPos(p, &before), TV_OK);
    std::this_thread::sleep_for(milliseconds(pauseMs));
    EXPECT_EQ(GetCurPos(p, &during), TV_OK);
    // 250 ms is one position step for this file, so a single step finishing around the pause is
    // allowed.
    EXPECT_LE(during - before, 250) << "the position ran on while paused";
    EXPECT_EQ(PausePlay(p), TV_OK) << "a second pause is harmless";
    // The call reports TV_OK even though nothing moves. The proof comes at the end: going back to
    // 0 would play about a second twice and break the upper bound on the sound.
    EXPECT_EQ(SetCurPos(p, 0), TV_OK) << "a seek while paused is dropped";
    double resumedAt = MsSince(t0);
    EXPECT_EQ(ResumePlay(p), TV_OK);
    ExpectFinished(f.durationMs + kSlackMs);
    tvtest::Capture c = capture.Take();

    // The sink lags the writes a little: look inside the pause, away from its edges.
    EXPECT_LT(tvtest::Rms(Slice(c, pausedAt + 500, resumedAt)), 0.001) << "sound while paused";
    EXPECT_NEAR(tvtest::DominantHz(Slice(c, resumedAt, c.Ms()), kCaptureRate), f.toneHz, 5)
        << "no tone after the resume";
    EXPECT_GE(SoundMs(c), 0.9 * f.durationMs) << "the resume did not continue to the end";
    EXPECT_LE(SoundMs(c), f.durationMs + 300) << "a seek while paused was carried out";
}

TEST_F(PlaybackRig, SeekToHalfShortensThePlayback) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavS16Stereo44k);
    tvtest::AsyncCapture capture(tvtest::SinkMonitor(tvtest::kHandsetSink), f.durationMs + kSlackMs,
                                 2, kCaptureRate);
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    int64_t duration = 0;
    ASSERT_EQ(GetDuration(p, &duration), TV_OK);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    int64_t played = WaitPosition(p, 250);
    ASSERT_GE(played, 250);
    EXPECT_EQ(SetCurPos(p, duration / 2), TV_OK);
    // Gives the playing thread time to carry out the seek before the position is read.
    std::this_thread::sleep_for(milliseconds(100));
    int64_t pos = 0;
    EXPECT_EQ(GetCurPos(p, &pos), TV_OK);
    EXPECT_GE(pos, duration / 2) << "the position follows the seek";
    ExpectFinished(f.durationMs + kSlackMs);
    tvtest::Capture c = capture.Take();
    // For a 2000 ms file with 250 ms played this is 250 + 1000 = 1250 ms. The limit is then 1850,
    // which a playback that ignored the seek would exceed with its 2000 ms.
    double expected = static_cast<double>(played) + duration / 2.0;
    EXPECT_LT(SoundMs(c), expected + 600);
    EXPECT_GT(SoundMs(c), 0.7 * (duration / 2.0));
}

TEST_F(PlaybackRig, NegativeSeekStartsAgain) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavS16Stereo44k);
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    ASSERT_GE(WaitPosition(p, 1500), 1500);
    EXPECT_EQ(SetCurPos(p, -1000), TV_OK);
    std::this_thread::sleep_for(milliseconds(1200));
    int64_t pos = 0;
    EXPECT_EQ(GetCurPos(p, &pos), TV_OK);
    // From the start again: about 1.2 s in. A negative position would have hidden it at 0.
    EXPECT_GE(pos, 750);
    // Catches a dropped seek: the position would have run on from 1500 towards 2700 ms.
    EXPECT_LE(pos, 2000);
    ExpectFinished(f.durationMs + kSlackMs);
}

struct StepCase {
    FixtureKind kind;
    // 1000 divided by the frame size in bytes: 4-byte frames give 250 ms, 1-byte frames 1000 ms
    // and 8-byte frames 125 ms.
    int stepMs;
};

TEST_F(PlaybackRig, PositionMovesInFrameSizeSteps) {
    const StepCase cases[] = {
        {FixtureKind::WavS16Stereo44k, 250},  // 4-byte frames
        {FixtureKind::WavU8Mono8k, 1000},     // 1-byte frames
        {FixtureKind::WavS32Stereo48k, 125},  // 8-byte frames
    };
    for (const StepCase& s : cases) {
        const tvtest::FixtureInfo& f = tvtest::FixtureOf(s.kind);
        SCOPED_TRACE(f.name);
        TvPlayer* p = Open(s.kind);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(PhonePlaySoundFile(p), 0);
        std::vector<int64_t> seen;
        std::optional<TvMessage> end;
        // The 20 ms wait both paces the polling and notices the end. Each case must see its end
        // message before the next one opens, since an open is refused while a file plays.
        while (!(end = NextMessage(20))) {
            int64_t pos = -1;
            if (GetCurPos(p, &pos) != TV_OK) {
                // The module is idle at the end a moment before its message is posted.
                end = NextMessage(2000);
                break;
            }
            // Keeps changes only, so that the positions can be required to grow strictly below.
            if (seen.empty() || seen.back() != pos) seen.push_back(pos);
            ASSERT_LT(seen.size(), 1000u);
        }
        ASSERT_TRUE(end) << "no end message";
        // Once the thread has left its loop no position is known and 0 is reported.
        while (seen.size() > 1 && seen.back() == 0) seen.pop_back();
        // A quick start may be past the first step at the first look; a file shorter than two
        // steps may then show one position only.
        ASSERT_GE(seen.size(), f.durationMs >= 2 * s.stepMs ? 2u : 1u);
        EXPECT_LE(seen.front(), s.stepMs) << "the first position seen is past the first step";
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i] % s.stepMs, 0) << seen[i];
            if (i > 0) {
                EXPECT_GT(seen[i], seen[i - 1]);
            }
        }
        // Polling may miss the last step, so two are allowed: a 2000 ms file with 250 ms steps
        // must reach at least 1500.
        EXPECT_GE(seen.back(), f.durationMs - 2 * s.stepMs);
        EXPECT_LE(seen.back(), f.durationMs);
    }
}

TEST_F(PlaybackRig, ResumeStartsANeverStartedPlayer) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavU8Mono8k);
    tvtest::AsyncCapture capture(tvtest::SinkMonitor(tvtest::kHandsetSink), f.durationMs + kSlackMs,
                                 2, kCaptureRate);
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    // No play call comes before this; the end message and the tone show that the resume started
    // the playback by itself.
    EXPECT_EQ(ResumePlay(p), TV_OK);
    ExpectFinished(f.durationMs + kSlackMs);
    EXPECT_NEAR(tvtest::Summarize(capture.Take()).hz, f.toneHz, 5);
}

TEST_F(PlaybackRig, RefusalsWhilePlayingRecordingAndAfterTheEnd) {
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(FixtureKind::WavU8Mono8k);
    TvPlayer* p = Open(f.kind);
    ASSERT_NE(p, nullptr);
    int64_t v = 0;
    EXPECT_EQ(GetDuration(p, &v), TV_OK);
    EXPECT_EQ(v, f.durationMs);
    ASSERT_NE(PhonePlaySoundFile(p), 0);
    EXPECT_EQ(PhonePlaySoundFile(p), 0) << "already playing: no second thread";

    // A playable file, so the refusal can only come from the module's state. A file that can't be
    // opened gives TV_ERR_FAILED instead.
    std::string other = tvtest::FixturePath(FixtureKind::Flac);
    std::u16string wide(other.begin(), other.end());
    int error = 99;
    EXPECT_EQ(PhoneOpenSoundFile(wide.c_str(), 0, &error, window), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);

    ExpectFinished(f.durationMs + kSlackMs);
    // From here p is a handle to a playback that has ended, and each call must refuse it by its
    // state.
    EXPECT_EQ(PausePlay(p), TV_ERR_STATE);
    EXPECT_EQ(ResumePlay(p), TV_ERR_STATE);
    EXPECT_EQ(GetCurPos(p, &v), TV_ERR_STATE);
    EXPECT_EQ(SetCurPos(p, 0), TV_ERR_STATE);
    EXPECT_EQ(GetDuration(p, &v), TV_ERR_STATE);
    EXPECT_EQ(PhonePlaySoundFile(p), 0);
    PhoneStopPlay(p);  // harmless after the end
    EXPECT_EQ(Mode(), ModeIdle);

    // The mode is set by hand, with no recorder behind it. The checks up to the reset are
    // non-fatal, so the module is put back to idle even when one fails.
    ModuleSetMode(*ModuleAcquire(), ModeRecording);
    error = 99;
    EXPECT_EQ(PhoneOpenSoundFile(wide.c_str(), 0, &error, window), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_EQ(Mode(), ModeRecording);
    ModuleSetMode(*ModuleAcquire(), ModeIdle);
}

TEST_F(PlaybackRig, UnopenableFileLeavesTheModuleIdle) {
    std::string path = tvtest::FixturePath(FixtureKind::RandomBytes);
    std::u16string wide(path.begin(), path.end());
    int error = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PhoneOpenSoundFile(wide.c_str(), 0, &error, window), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open input file error\n");
    EXPECT_EQ(error, TV_ERR_FAILED);
    EXPECT_EQ(Mode(), ModeIdle);
    // A failed open posts nothing, although it was given the window.
    EXPECT_FALSE(NextMessage(200));
}

}  // namespace
