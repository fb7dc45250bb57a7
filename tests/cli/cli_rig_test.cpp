// The `tonvela` tool on the audio rig, run as a user runs it: what reached the speakers, the
// files it wrote, what it printed and its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signal.h"
#include "support/temp_dir.h"

namespace {
using namespace tvtest;
using tvcli::Describe;
using tvcli::Result;
using tvcli::RunTool;
using tvcli::Tool;
namespace fs = std::filesystem;

// An upper bound for one run. A tool that ends sooner returns sooner.
constexpr int kToolTimeoutMs = 30000;

// Gives each test a freshly reset rig and a temporary folder for its files. The rig is reset again
// afterwards, so volumes, mute states or unloaded devices do not carry over to the next test.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
        ready_ = true;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed. ready_ is still false
        // then, and the rig is left alone.
        if (ready_) ResetRig();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    tvtest::TempDir temp_{"tonvela-cli"};
    // Initialised from temp_, so it has to be declared after it.
    const std::string dir_ = temp_.path();
    bool ready_ = false;
};

// A file decoded by the ffmpeg tool to 48 kHz float samples with its own channel count.
Capture Decode(const std::string& file, int channels) {
    // The raw samples are written beside the input, so the folder of the file must be writable.
    std::string raw = file + ".raw";
    // ffmpeg resamples and remixes to the rate and channel count asked for, which makes the fixed
    // values stored in the Capture true for any input. It also means that a wrong channel count in
    // the file does not show here; ProbeChannels is for that.
    std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                     "-i",     file,    "-f",    "f32le",
                                     "-ar",    "48000", "-ac",   std::to_string(channels),
                                     raw};
    ProcessResult r = RunProcess(argv, 30000);
    // GoogleTest turns the exception into a failure of the running test, with the ffmpeg command
    // and its output as the message.
    if (r.exitCode != 0) throw std::runtime_error(DescribeFailure(argv, r));
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Capture c;
    c.rate = 48000;
    c.channels = channels;
    // The integer division drops an incomplete sample at the end, and the copy below uses the same
    // rounded size.
    c.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(c.samples.data(), bytes.data(), c.samples.size() * sizeof(float));
    return c;
}

// The channel count of the first audio stream, as the ffprobe tool reads it.
int ProbeChannels(const std::string& file) {
    std::vector<std::string> argv = {
        "ffprobe", "-v",      "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
        "-of",     "csv=p=0", file};
    ProcessResult r = RunProcess(argv, 30000);
    if (r.exitCode != 0) throw std::runtime_error(DescribeFailure(argv, r));
    // The csv format without a section name prints the bare number, and atoi stops at the newline.
    // Output without a number gives 0, which matches none of the expected counts.
    return std::atoi(r.output.c_str());
}

// Plays the same file whole and from 2000 ms on, and measures both speakers during each run. The
// tone shows that the right file was heard, and the length of the sound shows how much of it.
TEST_F(Cli, PlayEndsWithExitZeroAndOnlyTheHandsetHearsTheFile) {
    const FixtureInfo& f = FixtureOf(FixtureKind::WavS16Stereo44k);  // 3 s of 700 Hz
    const std::string file = FixturePath(f.kind);
    struct Case {
        std::vector<std::string> extra;
        double soundMs;  // how much of the file the speaker should play
    };
    const Case cases[] = {
        {{}, 3000},
        {{"--seek", "2000"}, 1000},
    };
    for (const Case& c : cases) {
        std::string label = c.extra.empty() ? "whole file" : "--seek " + c.extra[1];
        SCOPED_TRACE(label);
        // Both captures are set up before the tool runs, so the start of the sound is not missed.
        // Their 5 s leave room for the tool's start-up around the 3 s file.
        AsyncCapture handset(SinkMonitor(kHandsetSink), 5000);
        AsyncCapture builtin(SinkMonitor(kBuiltinSink), 5000);
        std::vector<std::string> args = {"play", file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = RunTool(args, kToolTimeoutMs);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_NE(r.out.find("finished " + file), std::string::npos) << Describe(r);
        SignalSummary heard = Summarize(handset.Take());
        EXPECT_NEAR(heard.hz, f.toneHz, 5) << label;
        // soundFraction is the share of the 5000 ms capture with sound. The whole file should give
        // about 0.6, which is 3000 ms, and the seek about 0.2, which is 1000 ms.
        EXPECT_NEAR(heard.soundFraction * 5000, c.soundMs, 450) << label;
        // Allows less than 100 ms of sound in 5 s, so a short stray noise does not fail the test
        // but a misdirected playback does.
        EXPECT_LT(Summarize(builtin.Take()).soundFraction, 0.02) << "the built-in speaker played";
    }
}

TEST_F(Cli, RecordForOneSecondWritesADecodableFileOfTheHandsetMicrophone) {
    struct Case {
        const char* name;
        int channels;
    };
    const Case cases[] = {{"mono.mp3", 1}, {"stereo.wav", 2}, {"no_extension", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Path(c.name);
        Result r =
            RunTool({"record", file, "--seconds", "1", "--channels", std::to_string(c.channels)},
                    kToolTimeoutMs);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        // The " (" after the name makes sure the printed path ends there and is not the beginning
        // of a longer one.
        EXPECT_NE(r.out.find("wrote " + file + " ("), std::string::npos) << Describe(r);
        ASSERT_GT(fs::file_size(file), 0u);
        // Probed separately because Decode converts to the channel count it is given and would
        // hide a wrong one.
        EXPECT_EQ(ProbeChannels(file), c.channels);
        Capture audio = Decode(file, c.channels);
        // The rig's microphone delivers in bursts: about a second, never much less.
        EXPECT_GT(audio.Ms(), 800);
        EXPECT_LT(audio.Ms(), 3500);
        SignalSummary s = Summarize(audio);
        // The rig's microphones are told apart by the frequency they deliver, so the tone proves
        // which one was recorded.
        EXPECT_NEAR(s.hz, kHandsetMicHz, 5) << "not the handset's microphone";
        EXPECT_GT(s.soundFraction, 0.8);
    }
}

// The signal is sent after the tool has reported a full second, so the 800 ms demanded of the file
// below were recorded before the stop.
TEST_F(Cli, CtrlCEndsARecordingWithItsFileFinished) {
    const std::string file = Path("until_stopped.wav");
    Tool record({"record", file});
    ASSERT_TRUE(record.WaitForOutput("recording 0:01", 10000)) << record.out();
    record.Signal(SIGINT);
    Result r = record.Wait(10000);
    // An interrupted recording counts as a success with exit code 0, unlike an interrupted
    // playback, which exits with 130.
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("wrote " + file + " ("), std::string::npos) << Describe(r);
    Capture audio = Decode(file, 1);
    EXPECT_GT(audio.Ms(), 800);
    EXPECT_NEAR(Summarize(audio).hz, kHandsetMicHz, 5);
}

// Each step is a process of its own, so a value read back must have been kept outside the tool
// that set it. The order of the steps matters, since each reading step expects what the step
// before it set.
TEST_F(Cli, VolumeMicAndMuteSetWhatTheyPrintAndReadItBack) {
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    // The session volume belongs to the process that sets it: a new tool starts at 65535.
    const Step steps[] = {
        {{"volume", "32768", "16384"}, "playback 32768 session 16384\n"},
        {{"volume"}, "playback 32768 session 65535\n"},
        {{"mic", "40000"}, "mic 40000\n"},
        {{"mic"}, "mic 40000\n"},
        {{"mute", "on"}, "mute on\n"},
        {{"mute"}, "mute on\n"},
        {{"mute", "off"}, "mute off\n"},
        {{"mute"}, "mute off\n"},
    };
    for (const Step& s : steps) {
        std::string label = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
        Result r = RunTool(s.args, kToolTimeoutMs);
        ASSERT_EQ(r.exitCode, 0) << label << "\n" << Describe(r);
        EXPECT_EQ(r.out, s.out) << label;
    }
    // Asks the rig directly instead of trusting the tool's output. The tool's 0 to 65535 maps to 0
    // to 1 here: 32768 becomes about 0.5 and 40000 about 0.61.
    EXPECT_NEAR(Sink(kHandsetSink).volume, 32768 / 65535.0, 0.001);
    EXPECT_NEAR(Source(kHandsetSource).volume, 40000 / 65535.0, 0.001);
    // The last mute command in the steps was "off".
    EXPECT_FALSE(Sink(kHandsetSink).mute);
    // The built-in device was not touched.
    EXPECT_DOUBLE_EQ(Sink(kBuiltinSink).volume, 1.0);
    EXPECT_DOUBLE_EQ(Source(kBuiltinSource).volume, 1.0);
}

TEST_F(Cli, WatchPrintsAVolumeChangeMadeElsewhereAndEndsOnCtrlC) {
    Tool watch({"watch"});
    // The idle library takes its reference volume at its first poll, a second after the start:
    // change the volume until a change is reported.
    const double levels[] = {0.3, 0.6};
    int last = -1;
    bool seen = false;
    // Up to 12 tries of 1.2 s, about 14 s in all. Alternating between two levels makes each try a
    // real change, where setting the same level again would report nothing new.
    for (int i = 0; i < 12 && !seen; ++i) {
        SetSinkVolume(kHandsetSink, levels[i % 2]);
        last = i % 2;
        seen = watch.WaitForOutput("MsgVolumeChanged", 1200);
    }
    ASSERT_TRUE(seen) << "no MsgVolumeChanged in:\n" << watch.out();
    std::smatch m;
    // The match keeps iterators into the text it searched, so it needs a named string that
    // outlives it in use. A copy also stays unchanged if more output arrives.
    std::string out = watch.out();
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(
            R"((^|\n)\d\d:\d\d:\d\d\.\d\d\d MsgVolumeChanged playback (\d+) session (\d+)\n)")))
        << out;
    int playback = std::stoi(m[2]);
    // 0.3 becomes 19660 and 0.6 about 39321. The margin of 2 below takes up rounding on the way
    // through the sound server.
    int expected = static_cast<int>(levels[last] * 65535);
    // The first reported change may belong to the level set one try earlier, whose message came
    // after that try's wait had ended. Either level is therefore accepted.
    int other = static_cast<int>(levels[1 - last] * 65535);
    EXPECT_TRUE(std::abs(playback - expected) <= 2 || std::abs(playback - other) <= 2)
        << "playback " << playback << " is neither level that was set";
    // Just the device's volume was changed, so the session volume still has its starting value.
    EXPECT_EQ(std::stoi(m[3]), 65535);
    watch.Signal(SIGINT);
    Result r = watch.Wait(10000);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
}

TEST_F(Cli, CtrlCStopsAPlaybackAtOnceWithExitCode130) {
    const std::string file = FixturePath(FixtureKind::WavS16Stereo44k);
    Tool play({"play", file});
    ASSERT_TRUE(play.WaitForOutput("0:00.0 / 0:03.0  playing", 10000)) << play.out();
    // Waiting for the one-second mark makes the position at the stop predictable: the message
    // checked below must begin with 0:01.
    ASSERT_TRUE(play.WaitForOutput("0:01.0 / 0:03.0  playing", 5000)) << play.out();
    play.Signal(SIGINT);
    Result r = play.Wait(5000);
    // 130 is the shell's convention of 128 plus signal number 2 for SIGINT. The tool must exit
    // with it by itself: if the signal killed it, exitCode would stay -1.
    EXPECT_EQ(r.exitCode, 130) << Describe(r);
    EXPECT_NE(r.out.find("stopped at 0:01"), std::string::npos) << Describe(r);
    // Nothing plays on once the tool has gone.
    EXPECT_LT(Summarize(CaptureSource(SinkMonitor(kHandsetSink), 500)).soundFraction, 0.05);
}

TEST_F(Cli, OnATerminalPlayDrawsOneProgressLineAndTakesKeys) {
    const std::string file = FixturePath(FixtureKind::WavS16Stereo44k);
    Tool play({"play", file}, /*terminal=*/true);
    ASSERT_TRUE(play.WaitForOutput("0:00.5 / 0:03.0  playing", 10000)) << play.out();
    // The output so far already contains progress lines, so the search for the reaction to a key
    // starts behind them.
    size_t before = play.out().size();
    play.Type(" ");
    ASSERT_TRUE(play.WaitForOutput("paused", 3000, before)) << play.out().substr(before);
    // Paused, the position stands still.
    play.Gather(800);
    // The first 800 ms take in redraws that were still on their way when the pause began. Just the
    // following 700 ms are judged.
    size_t pausedAt = play.out().size();
    play.Gather(700);
    std::string whilePaused = play.out().substr(pausedAt);
    EXPECT_EQ(whilePaused.find("playing"), std::string::npos) << whilePaused;
    std::regex position(R"(\d:\d\d\.\d / )");
    std::set<std::string> positions;
    for (std::sregex_iterator it(whilePaused.begin(), whilePaused.end(), position), end; it != end;
         ++it)
        positions.insert(it->str());
    // Exactly one position also demands that the line was redrawn at least once during the pause,
    // since no match at all would give a size of 0.
    EXPECT_EQ(positions.size(), 1u) << "the position moved while paused:\n" << whilePaused;
    play.Type(" ");
    // Taking the size after the key loses nothing, because out() grows just while the test reads,
    // and the next read is in WaitForOutput.
    before = play.out().size();
    ASSERT_TRUE(play.WaitForOutput("playing", 3000, before));
    play.Type("q");
    Result r = play.Wait(5000);
    // Quitting with the key is a normal end with exit code 0, while SIGINT during a playback gives
    // 130.
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("stopped"), std::string::npos) << r.out;
    // One line redrawn in place: carriage returns, and no newline until the end.
    std::string drawn = r.out.substr(0, r.out.rfind("stopped"));
    EXPECT_GT(std::count(drawn.begin(), drawn.end(), '\r'), 5);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
    // A redraw starts with a carriage return and ends with the sequence that clears the rest of
    // the line. Without the clearing, a shorter text would leave the tail of a longer one visible.
    std::regex bar(R"(\r\[[#-]+\]  \d:\d\d\.\d / 0:03\.0  (playing|paused) *\x1b\[K)");
    EXPECT_TRUE(std::regex_search(drawn, bar)) << drawn;
}

// Runs successful commands, a help text and a failing play on pipes. Exit codes are not checked
// here, just that neither stream holds escape sequences or carriage returns and that text ends
// with a newline.
TEST_F(Cli, OffATerminalEveryCommandPrintsPlainLines) {
    const std::string file = FixturePath(FixtureKind::WavU8Mono8k);
    const std::vector<std::vector<std::string>> commands = {
        {"play", file},
        {"record", Path("plain.mp3"), "--seconds", "1"},
        {"devices"},
        {"volume"},
        {"mic"},
        {"mute"},
        {"play", "--help"},
        {"play", Path("missing.wav")},
    };
    for (const auto& args : commands) {
        std::string label = args[0] + " " + (args.size() > 1 ? args[1] : "");
        Result r = RunTool(args, kToolTimeoutMs);
        ASSERT_FALSE(r.timedOut) << label;
        for (const std::string* text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << label << ":\n" << *text;
            EXPECT_EQ(text->find('\r'), std::string::npos) << label << ":\n" << *text;
            // A stream may stay empty, and back() on an empty string is undefined.
            if (!text->empty()) {
                EXPECT_EQ(text->back(), '\n') << label << ":\n" << *text;
            }
        }
    }
    // watch runs until a signal.
    Tool watch({"watch"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // SIGTERM must lead to an orderly exit with code 0. A tool killed by it would leave exitCode
    // at -1.
    watch.Signal(SIGTERM);
    Result r = watch.Wait(10000);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_EQ((r.out + r.err).find_first_of("\x1b\r"), std::string::npos) << Describe(r);
}

TEST_F(Cli, EveryCommandHasItsHelp) {
    for (const char* command : {"devices", "play", "record", "volume", "mic", "mute", "watch"}) {
        for (const char* option : {"--help", "-h"}) {
            Result r = RunTool({command, option}, kToolTimeoutMs);
            EXPECT_EQ(r.exitCode, 0) << command << " " << option << "\n" << Describe(r);
            // rfind with position 0 can match at the very beginning alone, so the usage line has
            // to come first in the output.
            EXPECT_EQ(r.out.rfind(std::string("Usage: tonvela ") + command, 0), 0u)
                << command << " " << option << "\n"
                << r.out;
            EXPECT_NE(r.out.find("--flags CI,CO,DI,DO"), std::string::npos) << command;
        }
    }
    Result r = RunTool({"--help"}, kToolTimeoutMs);
    EXPECT_EQ(r.exitCode, 0);
    for (const char* command : {"devices", "play", "record", "volume", "mic", "mute", "watch"})
        EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
    r = RunTool({}, kToolTimeoutMs);
    // Without a command the usage goes to stderr with exit code 2, whereas --help prints to stdout
    // and exits with 0.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Usage: tonvela COMMAND"), std::string::npos) << Describe(r);
}

// Checks the exit code and a part of the stderr text for each kind of failure: 2 for wrong
// arguments, 3 for files, 4 for an unreachable audio server and 5 for a missing handset.
TEST_F(Cli, FailuresSayWhatFailedAndWhatToDoWithTheirOwnExitCodes) {
    const std::string sound = FixturePath(FixtureKind::WavU8Mono8k);
    const std::string noise = FixturePath(FixtureKind::RandomBytes);
    // PULSE_SERVER tells the PulseAudio client library where to connect. The socket does not
    // exist, and the variable is set for the child alone, so the rig's own server keeps running.
    const std::string noServer = "PULSE_SERVER=unix:" + dir_ + "/no-such-socket";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {{"play", Path("missing.wav")}, {}, 3, "cannot read " + Path("missing.wav")},
        {{"play", dir_}, {}, 3, "it is a folder"},
        {{"play", noise}, {}, 3, "cannot open it as sound"},
        {{"record", Path("no/such/folder.mp3"), "--seconds", "1"}, {}, 3, "cannot write"},
        {{"play", sound}, {noServer}, 4, "no audio server answers"},
        {{"volume"}, {noServer}, 4, "no audio server answers"},
        {{"devices"}, {noServer}, 4, "no audio server answers"},
        {{"record", Path("x.mp3"), "--seconds", "1"}, {noServer}, 4, "no audio server answers"},
        {{"frobnicate"}, {}, 2, "unknown command 'frobnicate'"},
        {{"play"}, {}, 2, "play takes one FILE"},
        {{"play", sound, "--seek", "-5"}, {}, 2, "--seek takes milliseconds"},
        {{"play", sound, "--seek", "5000"}, {}, 2, "lies beyond the file's 1000 ms"},
        {{"volume", "70000", "1"}, {}, 2, "from 0 to 65535"},
        {{"volume", "1"}, {}, 2, "two: PLAYBACK SESSION"},
        {{"mute", "maybe"}, {}, 2, "on or off"},
        {{"record", Path("x.mp3"), "--channels", "3"}, {}, 2, "1 (mono) or 2"},
        {{"record", Path("x.mp3"), "--seconds", "0"}, {}, 2, "--seconds"},
        {{"devices", "--flags", "1,2"}, {}, 2, "--flags takes four integers"},
        {{"devices", "--colour"}, {}, 2, "unknown option --colour"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        for (const std::string& e : c.env) label += "[" + e + "]";
        Result r = RunTool(c.args, kToolTimeoutMs, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << label << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << label << "\n" << Describe(r);
    }
    // Three of the cases name this file: one without a server, one with 3 channels and one with 0
    // seconds.
    EXPECT_FALSE(fs::exists(Path("x.mp3"))) << "a failed recording left its file";

    // A desktop without the handset: the server answers, and none of its devices is the handset.
    UnloadSink(kHandsetSink);
    UnloadSource(kHandsetSource);
    // play needs the missing speaker and mic the missing microphone, so both unloaded devices are
    // covered.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"play", sound}, std::vector<std::string>{"mic"}}) {
        Result r = RunTool(args, kToolTimeoutMs);
        EXPECT_EQ(r.exitCode, 5) << args[0] << "\n" << Describe(r);
        EXPECT_NE(r.err.find("is not among the audio devices"), std::string::npos)
            << args[0] << "\n"
            << Describe(r);
    }
    ResetRig();
}

TEST_F(Cli, FlagsChooseTheComputersOwnDeviceForPlaybackAndRecording) {
    const FixtureInfo& f = FixtureOf(FixtureKind::WavS32Stereo48k);  // 1 s of 800 Hz
    AsyncCapture handset(SinkMonitor(kHandsetSink), 3000);
    AsyncCapture builtin(SinkMonitor(kBuiltinSink), 3000);
    // Playback sets the second number to 1 and the recording below sets the first. The devices
    // command then sets both and must report the built-in device for input and output.
    Result r = RunTool({"play", FixturePath(f.kind), "--flags", "0,1,2,2"}, kToolTimeoutMs);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NEAR(Summarize(builtin.Take()).hz, f.toneHz, 5);
    EXPECT_LT(Summarize(handset.Take()).soundFraction, 0.02) << "the handset played";

    const std::string file = Path("builtin.wav");
    r = RunTool({"record", file, "--seconds", "1", "--flags", "1,0,2,2"}, kToolTimeoutMs);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NEAR(Summarize(Decode(file, 1)).hz, kBuiltinMicHz, 5);

    // The report shows the flags and the choice they make.
    r = RunTool({"devices", "--flags", "1,1,2,2"}, kToolTimeoutMs);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_NE(r.out.find("device-choice flags: 1,1,2,2\n"), std::string::npos) << r.out;
    for (const char* side : {"input", "output"}) {
        // Expects a device number and a quoted name beginning with "Built-in Audio". [^"]* keeps
        // the match inside one pair of quotes.
        std::regex line(std::string("(^|\n)library ") + side +
                        R"( device: \d+ "Built-in Audio[^"]*"\n)");
        EXPECT_TRUE(std::regex_search(r.out, line)) << side << ":\n" << r.out;
    }
}

}  // namespace
