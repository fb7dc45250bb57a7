// The audio server's processes killed at each moment of the module's work, then back: the next
// playback is heard on the handset and the next recording holds the microphone, in the same
// session. TONVELA_DEATH_RUNS repeats each case (1 by default).
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "faults_support.h"
#include "support/fixtures.h"

namespace {
using namespace tvfaults;

constexpr int kRate = 48000;  // the rig's own rate

enum class Moment { Idle, Opening, Playing, Recording, VolumeCall };

struct Death {
    const char* name;
    Moment moment;
    const char* process;  // "server": PulseAudio; else one of the PipeWire rig's processes
};

void PrintTo(const Death& d, std::ostream* os) {
    *os << d.name;
}

// The PulseAudio rig's server, or one of the PipeWire rig's processes.
pid_t RigProcessPid(const std::string& name) {
    return name == "server" ? tvtest::RigServerPid() : tvtest::RigProcessPid(name);
}

int Runs() {
    const char* runs = std::getenv("TONVELA_DEATH_RUNS");
    const int n = runs ? std::atoi(runs) : 1;
    return n > 0 ? n : 1;
}

class ServerDeath : public ModuleOnRig, public ::testing::WithParamInterface<Death> {
  protected:
    // Kills the process at the case's moment and leaves the module idle again.
    void KillAtTheMoment(const Death& c) {
        TvPlayer* player = nullptr;
        TvRecorder* recorder = nullptr;
        std::atomic<bool> calling{false};
        std::future<void> volumeCalls;
        switch (c.moment) {
            case Moment::Idle:
                break;
            case Moment::Opening:
                ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "ring.wav", 10, window, &player));
                break;
            case Moment::Playing:
                ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "ring.wav", 10, window, &player));
                ASSERT_TRUE(WaitFor(5000, StreamPublished));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                break;
            case Moment::Recording:
                ASSERT_NO_FATAL_FAILURE(RecordSome(folder / "first.wav", &recorder));
                break;
            case Moment::VolumeCall:
                calling = true;
                volumeCalls = std::async(std::launch::async, [&calling] {
                    for (int level = 0; calling; level = (level + 7) % 100) {
                        int v = 0, s = 0;
                        SetPhoneVolume(level, level);
                        GetPhoneVolume(&v, &s);
                    }
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                break;
        }
        ASSERT_TRUE(tvtest::KillAndAwait(RigProcessPid(c.process))) << "cannot kill " << c.process;
        const Clock::time_point killed = Clock::now();
        if (volumeCalls.valid()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            calling = false;
            ASSERT_EQ(volumeCalls.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                << "a volume call hangs on the dead server";
        }
        // A stream that outlives the death (it did not need that process) is stopped here; the
        // stops are bounded whatever the stream's state.
        if (player) PhoneStopPlay(player);
        if (recorder) PhoneStopRecord(recorder);
        EXPECT_TRUE(WaitFor(8000, [] { return ModuleModeNow() == ModeIdle; }))
            << "the module is not idle " << MsSince(killed) << " ms after the death";
    }

    void NextStreamsWork() {
        ASSERT_EQ(tvtest::EnsureRig(), "");
        tvtest::ResetRig();
        // Notices of the streams before the death do not count.
        while (AwaitMessage(window, MsgStreamFinished, 50)) {
        }
        TvPlayer* player = nullptr;
        ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "next.wav", 2, window, &player));
        EXPECT_TRUE(WaitFor(8000, OursOnTheHandset))
            << "the next playback reached no handset sink-input";
        EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000))
            << "the next playback did not end";

        const fs::path next = folder / "next-recording.wav";
        TvRecorder* recorder = nullptr;
        ASSERT_NO_FATAL_FAILURE(RecordSome(next, &recorder));
        PhoneStopRecord(recorder);
        const Decoded d = DecodeFile(next.string());
        EXPECT_TRUE(d.opened && d.clean);
        EXPECT_GE(d.decodedMs, 900) << "the next recording holds no sound";
    }
};

TEST_P(ServerDeath, TheNextPlaybackAndRecordingWork) {
    const Death& c = GetParam();
    const bool pulseAudio = std::string(c.process) == "server";
    if (pulseAudio == tvtest::RigOnPipeWire()) GTEST_SKIP() << "a case of the other server";
    for (int run = 0, runs = Runs(); run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        ASSERT_NO_FATAL_FAILURE(KillAtTheMoment(c));
        ASSERT_NO_FATAL_FAILURE(NextStreamsWork());
        if (HasFailure()) break;
    }
}

constexpr Moment kMoments[] = {Moment::Idle, Moment::Opening, Moment::Playing, Moment::Recording,
                               Moment::VolumeCall};
constexpr const char* kMomentNames[] = {"idle", "opening", "playing", "recording", "volume"};

std::vector<Death> Deaths() {
    std::vector<Death> all;
    for (size_t m = 0; m < std::size(kMoments); ++m) {
        all.push_back({kMomentNames[m], kMoments[m], "server"});
    }
    for (const char* process : {"pipewire", "pipewire-pulse", "wireplumber"}) {
        for (size_t m = 0; m < std::size(kMoments); ++m) {
            all.push_back({kMomentNames[m], kMoments[m], process});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerDeath, ::testing::ValuesIn(Deaths()),
                         [](const ::testing::TestParamInfo<Death>& info) {
                             std::string process = info.param.process;
                             if (process == "server") process = "pulseaudio";
                             std::string name = process + "_" + info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// PipeWire's own ALSA plugin does not need pipewire-pulse once its stream runs: the rig's sinks
// stay (its microphones are pipewire-pulse's modules and go with it), so a playback goes on to
// its end, and a recording that ends with its microphone holds all it read.
class ServerDeathOnPipeWiresPlugin : public ModuleOnRig {
  protected:
    void SetUp() override {
        const char* plugin = std::getenv("TONVELA_RIG_ALSA");
        if (!tvtest::RigOnPipeWire() || !plugin || std::string(plugin) != "pipewire")
            GTEST_SKIP() << "for PipeWire through its own ALSA plugin";
        ModuleOnRig::SetUp();
    }
};

TEST_F(ServerDeathOnPipeWiresPlugin, APlaybackPlaysToItsEndWithoutPipeWirePulse) {
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "ring.wav", 3, window, &player));
    ASSERT_TRUE(WaitFor(5000, StreamPublished));
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(tvtest::KillAndAwait(RigProcessPid("pipewire-pulse")));
    ASSERT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000));
    EXPECT_GE(MsSince(start), 2500) << "the playback ended early";
}

TEST_F(ServerDeathOnPipeWiresPlugin, ARecordingEndedByItsMicrophonesDeathHoldsAllItRead) {
    const fs::path file = folder / "recording.wav";
    TvRecorder* recorder = nullptr;
    const Clock::time_point start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(RecordSome(file, &recorder));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000) - (Clock::now() - start));
    const long recordedMs = MsSince(start);
    ASSERT_TRUE(tvtest::KillAndAwait(RigProcessPid("pipewire-pulse")));
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000));
    PhoneStopRecord(recorder);
    const Decoded d = DecodeFile(file.string());
    ASSERT_TRUE(d.opened);
    EXPECT_TRUE(d.clean);
    // The capture's own latency aside.
    EXPECT_GE(d.decodedMs, recordedMs - 400) << "audio read before the death is lost";
}
}  // namespace
