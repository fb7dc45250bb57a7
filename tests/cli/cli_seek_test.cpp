// `tonvela play --seek` on the audio rig: what the handset's speaker plays first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signal.h"
#include "support/temp_dir.h"

namespace {
using namespace tvtest;
using tvcli::Result;
using tvcli::RunTool;
namespace fs = std::filesystem;

constexpr double kStartHz = 440;   // the file before the seek target
constexpr double kTargetHz = 880;  // from the target on
constexpr int kTargetMs = 7000;

// 7 s of one tone, then 3 s of another: what is heard tells the file's start from the target.
std::string MakeTwoToneFile(const std::string& path) {
    std::vector<std::string> argv = {
        "ffmpeg",
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=44100:duration=7",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=880:sample_rate=44100:duration=3",
        "-filter_complex",
        "[0:a][1:a]concat=n=2:v=0:a=1,volume=0.5,pan=stereo|c0=c0|c1=c0",
        path};
    ProcessResult r = RunProcess(argv, 30000);
    return r.exitCode == 0 ? "" : DescribeFailure(argv, r);
}

struct Heard {
    double startMs = -1;      // the first sound of the capture
    double targetMs = -1;     // the first window in which the target's tone leads
    double startToneMs = 0;   // how long the file's start was heard in all
    double targetToneMs = 0;  // how long the target's tone was heard in all
};

Heard Listen(const Capture& capture) {
    const std::vector<float> mono = capture.Mono();
    const size_t window = static_cast<size_t>(capture.rate / 50);  // 20 ms
    Heard h;
    for (size_t at = 0; at + window <= mono.size(); at += window) {
        std::vector<float> w(mono.begin() + static_cast<long>(at),
                             mono.begin() + static_cast<long>(at + window));
        if (Rms(w) < 0.01) continue;
        double ms = 1000.0 * static_cast<double>(at) / capture.rate;
        if (h.startMs < 0) h.startMs = ms;
        double start = ToneAmplitude(w, capture.rate, kStartHz);
        double target = ToneAmplitude(w, capture.rate, kTargetHz);
        if (target > start) {
            if (h.targetMs < 0) h.targetMs = ms;
            h.targetToneMs += 20;
        } else {
            h.startToneMs += 20;
        }
    }
    return h;
}

class CliSeek : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
    }
    void TearDown() override { ResetRig(); }
    tvtest::TempDir temp_{"tonvela-seek"};
    const std::string dir_ = temp_.path();
};

// The tool asks for the seek as soon as the library takes one: of the file's start the speaker
// plays at most what the library has written before (its first packet).
TEST_F(CliSeek, TheTargetIsHeardWithinAFewHundredMillisecondsOfTheStart) {
    for (const char* extension : {".wav", ".mp3"}) {
        SCOPED_TRACE(extension);
        const std::string file = dir_ + "/two-tones" + extension;
        ASSERT_EQ(MakeTwoToneFile(file), "");
        AsyncCapture handset(SinkMonitor(kHandsetSink), 6000);
        Result r = RunTool({"play", file, "--seek", std::to_string(kTargetMs)}, 30000);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("did not take"), std::string::npos) << r.err;
        Heard h = Listen(handset.Take());
        ASSERT_GE(h.startMs, 0) << "the handset played nothing";
        ASSERT_GE(h.targetMs, 0) << "the target's tone was never heard";
        EXPECT_LE(h.targetMs - h.startMs, 300) << "the file's start played before the jump";
        EXPECT_LE(h.startToneMs, 300);
        // The rest of the file from the target on: 3 s.
        EXPECT_NEAR(h.targetToneMs, 3000, 450);
    }
}

}  // namespace
