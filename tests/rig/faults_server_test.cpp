// Faults of the audio server and of the files under a running playback or recording: the stream
// ends, the host hears of it, nothing hangs, and the module works again afterwards.
#include <atomic>
#include <future>

#include "devices/audio_job.h"
#include "devices/audio_library.h"

#include "faults_support.h"
#include "support/fixtures.h"

namespace {
using namespace tvfaults;

class Faults : public ModuleOnRig {};
constexpr int kRate = 48000;  // the rig's own rate

TEST_F(Faults, ServerKilledDuringPlaybackEndsItAndTheNextPlaybackWorks) {
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &player));
    ASSERT_TRUE(WaitFor(5000, StreamPublished)) << "the playback never opened its stream";

    ASSERT_TRUE(KillRigServer());
    Clock::time_point killed = Clock::now();
    // A volume export meanwhile uses the dying stream's mixer and must not hang on the server.
    int playback = 0, session = 0;
    GetPhoneVolume(&playback, &session);
    EXPECT_LT(MsSince(killed), 2000) << "GetPhoneVolume with the server gone";

    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 3000))
        << "no MsgStreamFinished within 3 s of the server's death";
    EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));
    EXPECT_EQ(PausePlay(player), TV_ERR_STATE) << "the module is still playing";

    ASSERT_EQ(tvtest::EnsureRig(), "");
    tvtest::ResetRig();
    // The same library, not reloaded.
    const std::string second = tvtest::FixturePath(tvtest::FixtureKind::WavU8Mono8k);
    ASSERT_NO_FATAL_FAILURE(PlayFile(second, window, &player));
    // PortAudio's own device probes make short-lived sink-inputs too: the playback's stream is
    // what counts. (Bounds against hanging: a restarted PipeWire on a loaded machine takes a
    // while to link the first stream.)
    EXPECT_TRUE(WaitFor(8000, StreamPublished)) << "the next playback opened no stream";
    EXPECT_TRUE(WaitFor(8000, OursOnTheHandset))
        << "the next playback reached no handset sink-input";
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 5000)) << "the next playback did not end";
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; }));
}

TEST_F(Faults, ServerKilledDuringRecordingLeavesAFinishedFile) {
    const fs::path file = folder / "recording.wav";
    TvRecorder* recorder = nullptr;
    ASSERT_NO_FATAL_FAILURE(RecordSome(file, &recorder));
    ASSERT_TRUE(KillRigServer());

    // The stop is bounded although the device is gone.
    const Clock::time_point start = Clock::now();
    auto stopped = std::async(std::launch::async, [recorder] { PhoneStopRecord(recorder); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "PhoneStopRecord hangs with the server gone";
    const long took = MsSince(start);
    std::printf("stop with the server killed: %ld ms\n", took);
    EXPECT_LT(took, 3500) << "the bound";
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 1000));
    EXPECT_EQ(ModuleModeNow(), ModeIdle);

    Decoded d = DecodeFile(file.string());
    ASSERT_TRUE(d.opened);
    EXPECT_TRUE(d.clean);
    EXPECT_GE(d.decodedMs, 1000) << "the audio before the fault is lost";
    // A finished file: its header claims what it holds.
    EXPECT_NEAR(d.headerMs, d.decodedMs, 50);
}

// A hung server (stopped, not dead) holds a stream's thread inside the audio library for as long
// as it is stopped. The host's stop still returns within its bound, the stream is given up, the
// host hears MsgStreamFinished (but not for a playback it stopped itself), and once the server
// goes on the module plays and records again.
struct Frozen {
    const char* name;
    bool recording;
    bool hostStops;  // else the module gives the stream up by itself
};
void PrintTo(const Frozen& f, std::ostream* os) {
    *os << f.name;
}

class FrozenServer : public ModuleOnRig, public ::testing::WithParamInterface<Frozen> {};

TEST_P(FrozenServer, StreamIsGivenUpWithinItsBoundAndTheModuleWorksAfter) {
    const Frozen& c = GetParam();
    const fs::path tone = folder / "long.wav";
    WriteToneWav(tone, 30);
    int error = 7;
    TvPlayer* player = nullptr;
    TvRecorder* recorder = nullptr;
    TvWindow finishedTo = window;
    // A recording keeps its notice after PhoneStopRecord; a stopped playback has none.
    const bool noticeAfterStop = c.recording || !c.hostStops;
    if (c.recording) {
        ASSERT_NO_FATAL_FAILURE(RecordSome(folder / "rec.wav", &recorder));
    } else {
        finishedTo = TvWindowCreate();
        ASSERT_NO_FATAL_FAILURE(PlayFile(tone, finishedTo, &player));
        ASSERT_TRUE(WaitFor(5000, StreamPublished));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    {
        FrozenRigServer frozen;
        ASSERT_TRUE(frozen.frozen());
        Clock::time_point start = Clock::now();
        if (c.hostStops) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            start = Clock::now();
            auto stopped = std::async(std::launch::async, [&] {
                if (recorder) {
                    PhoneStopRecord(recorder);
                } else {
                    PhoneStopPlay(player);
                }
            });
            ASSERT_EQ(stopped.wait_for(std::chrono::seconds(6)), std::future_status::ready)
                << "the stop hangs on the stopped server";
            long took = MsSince(start);
            std::printf("stop with the server stopped: %ld ms\n", took);
            EXPECT_LT(took, 3500) << "the stop's bound";
        }
        if (noticeAfterStop) {
            EXPECT_TRUE(AwaitMessage(finishedTo, MsgStreamFinished, c.hostStops ? 1000 : 8000))
                << "the host is not told";
        } else {
            EXPECT_FALSE(AwaitMessage(finishedTo, MsgStreamFinished, 1000))
                << "a playback the host stopped is answered as an end";
        }
        if (!c.hostStops) std::printf("given up after %ld ms\n", MsSince(start));
        EXPECT_EQ(ModuleModeNow(), ModeIdle);
        // The handle is invalid now; its export answers from the module's mode.
        if (player) {
            EXPECT_EQ(PausePlay(player), TV_ERR_STATE);
        }
    }
    // The server goes on: the given-up thread finishes and lets go of the audio library.
    EXPECT_TRUE(WaitFor(5000, [] { return OurStreams() == 0; })) << "the given-up stream lingers";
    if (finishedTo != window) {
        // The given-up thread, once it ends, tells nobody: no notice, nor a second one.
        EXPECT_FALSE(AwaitMessage(finishedTo, MsgStreamFinished, 500));
    }
    const std::string second = tvtest::FixturePath(tvtest::FixtureKind::WavU8Mono8k);
    EXPECT_TRUE(WaitFor(5000, [&] {
        TvPlayer* p = PhoneOpenSoundFile(Utf16(second).c_str(), 0, &error, window);
        if (!p) return false;
        PhonePlaySoundFile(p);
        bool ended = AwaitMessage(window, MsgStreamFinished, 5000);
        return ended;
    })) << "no playback after the server went on";
    recorder = PhoneRecordFile(Utf16((folder / "after.wav").string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    PhoneStopRecord(recorder);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
    if (finishedTo != window) TvWindowDestroy(finishedTo);
}

INSTANTIATE_TEST_SUITE_P(Faults, FrozenServer,
                         ::testing::Values(Frozen{"playback_stopped", false, true},
                                           Frozen{"recording_stopped", true, true},
                                           Frozen{"playback_left", false, false},
                                           Frozen{"recording_left", true, false}),
                         [](const ::testing::TestParamInfo<Frozen>& info) {
                             return std::string(info.param.name);
                         });

// Calls made while no stream runs, with the server stopped (not dead): each returns within its
// bound, with its result for no reachable device (the setters' is 0) or a reading, and the
// module reaches the devices again once the server goes on.
// Calls of the tables below: 0, or the error of a recording that did not start.
int RecordAndStop(const std::u16string& path) {
    int error = 0;
    TvRecorder* r = PhoneRecordFile(path.c_str(), kRate, 2, 0, &error);
    if (r) PhoneStopRecord(r);
    return r ? 0 : error;
}

int ReadPhoneVolume() {
    int v = 0, s = 0;
    return GetPhoneVolume(&v, &s);
}

struct IdleCall {
    const char* name;
    std::function<int()> call;
    int failure;
};

TEST_F(Faults, IdleCallsWithTheServerStoppedReturnWithinTheirBound) {
    const std::u16string recordPath = Utf16((folder / "idle-rec.wav").string());
    const IdleCall calls[] = {
        {"PhoneRecordFile", [&] { return RecordAndStop(recordPath); }, TV_ERR_FAILED},
        {"GetPhoneVolume", ReadPhoneVolume, -1},
        {"SetPhoneVolume", [] { return SetPhoneVolume(30000, 30000); }, 0},
        {"GetMicVolume",
         [] {
             int v = 0;
             return GetMicVolume(&v);
         },
         -1},
        {"SetMicVolume", [] { return SetMicVolume(30000); }, 0},
        {"GetPhoneMute", [] { return GetPhoneMute(); }, -1},
    };
    for (const IdleCall& c : calls) {
        SCOPED_TRACE(c.name);
        FrozenRigServer frozen;
        ASSERT_TRUE(frozen.frozen());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point start = Clock::now();
        auto done = std::async(std::launch::async, c.call);
        const bool returned = done.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
        const long took = MsSince(start);
        std::printf("%s with the server stopped: %ld ms\n", c.name, took);
        ASSERT_TRUE(returned) << "hangs on the stopped server";
        EXPECT_LT(took, 2500) << "the bound";
        // A getter may still answer from what the server last reported (a stopped server
        // changes nothing); with PipeWire's own ALSA plugin, part of the server still answers.
        const int result = done.get();
        EXPECT_TRUE(result == c.failure || result == 0) << result;
        frozen.Thaw();
        EXPECT_TRUE(WaitFor(5000, [] { return ReadPhoneVolume() == 0; }))
            << "no answer once it goes on";
    }
}

// The server stops in the moment between the call's question whether it answers and the
// device's opening (PortAudio's initialisation or open then waits for it without a limit), or
// between the device's open and its start. The call still returns, failing; what that open makes
// once the server goes on is undone, and the module reaches the devices again.
std::atomic<pid_t> g_stopAtOpen{-1};

void StopServerAtACallsOpen() {
    // The monitor's idle poll opens too; only a host call's open (the module not idle) counts.
    if (ModuleModeNow() == ModeIdle) return;
    const pid_t pid = g_stopAtOpen.exchange(-1);
    if (pid > 0) kill(pid, SIGSTOP);
}

TEST_F(Faults, ServerStoppedAsACallOpensTheDevicesStillLetsItReturn) {
    const std::u16string recordPath = Utf16((folder / "opening.wav").string());
    const fs::path tone = folder / "opening-tone.wav";
    WriteToneWav(tone, 30);
    struct Opening {
        const char* name;
        std::atomic<AudioLibraryHook>* stopAt;
        bool restartLibrary;  // PortAudio's initialisation waits, else the device's open
        std::function<int()> call;
        int failure;
    };
    const Opening calls[] = {
        {"PhoneRecordFile", &g_freshStartAnswered, false, [&] { return RecordAndStop(recordPath); },
         TV_ERR_FAILED},
        {"PhoneRecordFile (opened, not started)", &g_streamOpened, false,
         [&] { return RecordAndStop(recordPath); }, TV_ERR_FAILED},
        {"GetPhoneVolume", &g_freshStartAnswered, true, ReadPhoneVolume, -1},
        // The playback opens on its own thread; it ends with the notice (1) instead of playing.
        // PipeWire's own ALSA plugin does not need the stopped server: it plays (0), stopped.
        {"PhonePlaySoundFile", &g_freshStartAnswered, false,
         [&] {
             int error = 0;
             TvPlayer* p = PhoneOpenSoundFile(Utf16(tone.string()).c_str(), 0, &error, window);
             if (!p) return error;
             if (PhonePlaySoundFile(p) == 0) return -100;
             if (AwaitMessage(window, MsgStreamFinished, 5000)) return 1;
             PhoneStopPlay(p);
             return 0;
         },
         1},
    };
    const pid_t server = tvtest::RigServerPid();
    ASSERT_GT(server, 0);
    for (const Opening& c : calls) {
        SCOPED_TRACE(c.name);
        // The last case's recording posted its end: only this case's may count.
        TvMessage stale;
        while (TvWindowGetMessage(window, 0, &stale) == 1) {
        }
        AudioLibraryRestartAlways(c.restartLibrary);
        g_stopAtOpen = server;
        *c.stopAt = &StopServerAtACallsOpen;
        const Clock::time_point start = Clock::now();
        auto done = std::async(std::launch::async, c.call);
        const bool returned = done.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
        const long took = MsSince(start);
        *c.stopAt = nullptr;
        const bool stopped = g_stopAtOpen.exchange(-1) <= 0;
        const bool givenUp = AudioLibraryJobStuck();
        std::printf("%s with the server stopped at its open: %ld ms, open given up: %s\n", c.name,
                    took, givenUp ? "yes" : "no");
        // While that open waits, a second call fails at once instead of waiting behind it.
        long secondTook = -1;
        int second = 0;
        if (returned && givenUp) {
            const Clock::time_point again = Clock::now();
            int volume = 0;
            second = GetMicVolume(&volume);
            secondTook = MsSince(again);
        }
        kill(server, SIGCONT);
        AudioLibraryRestartAlways(false);
        ASSERT_TRUE(stopped) << "the call opened nothing";
        ASSERT_TRUE(returned) << "hangs on the server stopped at its open";
        const int result = done.get();
        // Given up at its open, within the open's bound; an open that went through leaves a
        // stream the server holds after it to the monitor's give-up.
        EXPECT_LT(took, givenUp ? 4000 : kStreamStallMs + 2000) << "the bound";
        if (givenUp) {
            EXPECT_EQ(result, c.failure);
            EXPECT_EQ(second, -1);
            EXPECT_LT(secondTook, 1000) << "the second call waited behind the held open";
        }
        EXPECT_TRUE(WaitFor(10000, [] { return !AudioLibraryJobStuck(); }))
            << "the held open never finished once the server went on";
        EXPECT_TRUE(WaitFor(5000, [] { return OurStreams() == 0; }))
            << "what the given-up open made lingers";
        EXPECT_TRUE(WaitFor(5000, [] { return ReadPhoneVolume() == 0; }))
            << "no answer once the server goes on";
        int error = 0;
        TvRecorder* r =
            PhoneRecordFile(Utf16((folder / "after.wav").string()).c_str(), kRate, 2, 0, &error);
        ASSERT_NE(r, nullptr) << error;
        PhoneStopRecord(r);
        EXPECT_EQ(ModuleModeNow(), ModeIdle);
    }
}

TEST_F(Faults, ServerKilledDuringRecordingEndsItWithoutAStop) {
    const fs::path file = folder / "recording.wav";
    TvRecorder* recorder = nullptr;
    ASSERT_NO_FATAL_FAILURE(RecordSome(file, &recorder));
    ASSERT_TRUE(KillRigServer());
    Clock::time_point killed = Clock::now();
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 3000))
        << "the recording runs on with its server gone";
    std::printf("recording ended %ld ms after the server's death\n", MsSince(killed));
    EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));
    PhoneStopRecord(recorder);  // too late: the handle is stale, and nothing happens
    Decoded d = DecodeFile(file.string());
    ASSERT_TRUE(d.opened);
    EXPECT_GE(d.decodedMs, 500) << "the audio before the fault is lost";
}

// A server killed while the capture thread is inside the audio library can leave that thread
// stuck for good (in the ALSA plugin's lock). The rig's tone source hands over a block every 2 s,
// so a kill about 2 s after the start lands there. The stuck thread is given up and must not
// hold back the next streams: the next playback reaches the handset and the next recording
// holds sound, without a new session.
class ServerKilledAsTheCaptureReads : public ModuleOnRig,
                                      public ::testing::WithParamInterface<int> {};

TEST_P(ServerKilledAsTheCaptureReads, TheNextStreamsWork) {
    const fs::path file = folder / "recording.wav";
    int error = 7;
    TvRecorder* recorder = PhoneRecordFile(Utf16(file.string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    ASSERT_TRUE(KillRigServer());
    const Clock::time_point killed = Clock::now();
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000)) << "the recording never ended";
    std::printf("the recording ended %ld ms after the kill\n", MsSince(killed));
    EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));

    ASSERT_EQ(tvtest::EnsureRig(), "");
    tvtest::ResetRig();
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "ring.wav", 2, window, &player));
    EXPECT_TRUE(WaitFor(8000, OursOnTheHandset))
        << "the next playback reached no handset sink-input";
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000)) << "the next playback did not end";

    const fs::path next = folder / "next.wav";
    TvRecorder* second = nullptr;
    ASSERT_NO_FATAL_FAILURE(RecordSome(next, &second));
    PhoneStopRecord(second);
    const Decoded d = DecodeFile(next.string());
    EXPECT_TRUE(d.opened && d.clean);
    EXPECT_GE(d.decodedMs, 900) << "the next recording holds no sound";
}

// Just before, at and just after the source's block.
INSTANTIATE_TEST_SUITE_P(Faults, ServerKilledAsTheCaptureReads, ::testing::Values(1990, 2000, 2010),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "at_" + std::to_string(info.param) + "ms";
                         });

// The audio library's diagnostics from the dying stream's blocking I/O reach no standard stream
// of the host: from the kill until the stream has ended and a volume call has met the dead
// server, nothing is written to standard error.
// The parameter: a recording, else a playback.
class ServerDeathQuiet : public ModuleOnRig, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerDeathQuiet, NothingReachesStandardError) {
    const fs::path file = folder / "recording.wav";
    TvPlayer* player = nullptr;
    TvRecorder* recorder = nullptr;
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(RecordSome(file, &recorder));
    } else {
        ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &player));
        ASSERT_TRUE(WaitFor(5000, StreamPublished)) << "the playback never opened its stream";
    }

    StderrCapture capture(folder / "stderr.txt");
    ASSERT_TRUE(capture.active());
    const bool killed = KillRigServer();
    const bool finished = killed && AwaitMessage(window, MsgStreamFinished, 3000);
    const bool idle = WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; });
    int playback = 0, session = 0;
    GetPhoneVolume(&playback, &session);
    // Room for the stream's thread, which may be given up, to leave the audio library.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capture.Restore();

    ASSERT_TRUE(killed);
    EXPECT_TRUE(finished) << "no MsgStreamFinished within 3 s of the server's death";
    EXPECT_TRUE(idle);
    EXPECT_EQ(capture.text(), "") << "written to standard error after the server's death";
    if (recorder) PhoneStopRecord(recorder);  // stale by now: nothing happens
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerDeathQuiet, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Recording" : "Playback");
                         });

// A file changed under the running playback: the playback ends by itself (MsgStreamFinished), or
// plays on to its end, and the module is idle afterwards.
struct FileFault {
    const char* name;
    std::function<void(const fs::path&)> apply;
    int endsWithinMs;  // after the fault
};
void PrintTo(const FileFault& f, std::ostream* os) {
    *os << f.name;
}

class PlayedFileFault : public ModuleOnRig, public ::testing::WithParamInterface<FileFault> {};

TEST_P(PlayedFileFault, PlaybackEndsAndTheModuleIsIdle) {
    const fs::path file = folder / "played.wav";
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(file, 2, window, &player));
    ASSERT_TRUE(WaitFor(5000, StreamPublished));
    GetParam().apply(file);
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, GetParam().endsWithinMs));
    EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlayedFileFault,
    ::testing::Values(
        FileFault{"truncated", [](const fs::path& f) { fs::resize_file(f, 1000); }, 3000},
        FileFault{"cut_to_nothing", [](const fs::path& f) { fs::resize_file(f, 0); }, 3000},
        // The open file plays on from the removed name: to its end.
        FileFault{"deleted", [](const fs::path& f) { fs::remove(f); }, 4000}),
    [](const ::testing::TestParamInfo<FileFault>& info) { return std::string(info.param.name); });

TEST_F(Faults, RecordingFolderRemovedWhileRecordingEndsCleanly) {
    const fs::path sub = folder / "sub";
    fs::create_directories(sub);
    int error = 7;
    TvRecorder* recorder =
        PhoneRecordFile(Utf16((sub / "rec.mp3").string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove_all(sub);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopped = std::async(std::launch::async, [recorder] { PhoneStopRecord(recorder); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 1000));
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
    EXPECT_FALSE(fs::exists(sub)) << "the removed folder came back";
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; }));
}

TEST_F(Faults, UnwritableRecordingPathsFailWithMinusOne) {
    const fs::path plainFile = folder / "plain.txt";
    std::ofstream(plainFile) << "not a folder";
    const std::string paths[] = {
        (plainFile / "rec.wav").string(),           // a file where a folder should be
        (folder / "missing" / "rec.wav").string(),  // no such folder
        "/proc/tonvela-rec.wav",                    // a file system that takes no new files
        folder.string(),                            // a folder
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        int error = 7;
        EXPECT_EQ(PhoneRecordFile(Utf16(path).c_str(), kRate, 2, 0, &error), nullptr);
        EXPECT_EQ(error, TV_ERR_FAILED);
        EXPECT_EQ(ModuleModeNow(), ModeIdle);
    }
    // The module still records.
    int error = 7;
    TvRecorder* recorder =
        PhoneRecordFile(Utf16((folder / "ok.wav").string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    PhoneStopRecord(recorder);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
}

TEST_F(Faults, UninitialisingDuringARecordingFinishesItsFile) {
    const fs::path file = folder / "uninit.wav";
    TvRecorder* recorder = nullptr;
    ASSERT_NO_FATAL_FAILURE(RecordSome(file, &recorder));
    UninitPhoneAudModule();
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; })) << "the recording runs on";
    Decoded d = DecodeFile(file.string());
    ASSERT_TRUE(d.opened);
    EXPECT_GE(d.decodedMs, 1000);
    EXPECT_NEAR(d.headerMs, d.decodedMs, 50) << "the file was not finished";

    // A new module records and plays without a recording of the old one in its way.
    ASSERT_EQ(InitPhoneAudModule(window), 1);
    ASSERT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
    int error = 7;
    recorder = PhoneRecordFile(Utf16((folder / "next.wav").string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    PhoneStopRecord(recorder);
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; }));
}

TEST_F(Faults, UninitialisingDuringAPlaybackEndsIt) {
    const fs::path file = folder / "long.wav";
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(file, 30, window, &player));
    ASSERT_TRUE(WaitFor(5000, StreamPublished));
    UninitPhoneAudModule();
    EXPECT_TRUE(WaitFor(2000, [] { return OurStreams() == 0; })) << "the playback plays on";
    ASSERT_EQ(InitPhoneAudModule(window), 1);
    ASSERT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
    int error = 7;
    player = PhoneOpenSoundFile(Utf16(file.string()).c_str(), 0, &error, window);
    ASSERT_NE(player, nullptr) << error;
    PhoneStopPlay(player);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
}

}  // namespace
