// Recording on the audio rig: the handset microphone's tone through PortAudio into files, the
// module's modes and messages around a recording, and the ways a recording ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "devices/audio_library.h"
#include "port/sys.h"
#include "record/sound_recorder.h"
#include "support/module_fixture.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signal.h"
#include "support/temp_dir.h"
#include "tonvela.h"
#include "volume_playing.h"

namespace fs = std::filesystem;

namespace {
using namespace tvtest;
using Clock = std::chrono::steady_clock;

// The rig's tone sources post their audio up to two seconds ahead, so a recording holds the
// audio of every block that began before its stop: stopping a little before two seconds gives
// two seconds on this rig, and about as much on a microphone that delivers steadily.
constexpr int kRecordMs = 1900;
constexpr double kExpectedSeconds = 2.0;

std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string Run(const std::vector<std::string>& argv) {
    return RunProcess(argv, 20000, ProcessOutput::StdoutOnly).output;
}

std::map<std::string, std::string> Probe(const std::string& path) {
    std::istringstream lines(
        Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
             "-of", "default=nw=1", path}));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// The file as the decoder gives it (encoder delay and padding removed), as float samples.
Capture Decode(const std::string& path, int rate, int channels) {
    std::string raw = Run({"ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-acodec",
                           "pcm_f32le", "-ac", std::to_string(channels), "-"});
    Capture c;
    c.rate = rate;
    c.channels = channels;
    c.samples.resize(raw.size() / sizeof(float));
    if (!c.samples.empty()) std::memcpy(c.samples.data(), raw.data(), c.samples.size() * 4);
    return c;
}

// The trailer sets the RIFF size, which the header alone leaves open.
bool WavFinished(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0) return false;
    uint32_t riffSize = 0;
    std::memcpy(&riffSize, head + 4, 4);
    return riffSize + 8u == fs::file_size(path);
}

class RigRecording : public tvtest::ModuleFixture {
  protected:
    RigRecording() : ModuleFixture(kOnRig) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleFixture::SetUp());
        ctx_ = ModuleAcquire();
        ASSERT_TRUE(ctx_);
    }
    void TearDown() override {
        ctx_.reset();
        ModuleFixture::TearDown();
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }

    // Waits (bounded) for the next message to the module window: 1 MsgStreamFinished with
    // wParam 0 and lParam 1; 0 nothing came; -1 something else came.
    int AwaitFinished(int timeoutMs) {
        TvMessage m{};
        if (TvWindowGetMessage(window, timeoutMs, &m) != 1) return 0;
        return m.message == MsgStreamFinished && m.wParam == 0 && m.lParam == 1 ? 1 : -1;
    }

    // Waits (bounded) until the recorder behind `handle` is gone.
    bool RecorderGone(TvRecorder* handle) {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (RecorderAcquire(handle)) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    tvtest::TempDir temp_{"tonvela-rig-record"};
    const std::string dir_ = temp_.path();
    ModuleRef ctx_;
    bool mounted_ = false;
};

// ---- Two seconds of the handset microphone ----------------------------------------------------

struct RecordCase {
    const char* extension;
    int rate;
    int channels;  // as asked for
    int fileChannels;
    const char* codec;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.extension << " " << c.rate << " Hz, channels " << c.channels;
}

class RigRecordingCase : public RigRecording, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RigRecordingCase, HoldsTheHandsetToneForTheTimeRecorded) {
    const RecordCase& c = GetParam();
    const std::string path = dir_ + "/take" + c.extension;
    int error = 12345;
    TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), c.rate, c.channels, 0, &error);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(error, 12345) << "success leaves error untouched";
    EXPECT_EQ(ctx_->mode, ModeRecording);
    EXPECT_NE(ctx_->activeStream, nullptr);
    {
        RecorderRef live = RecorderAcquire(r);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->framesPerRead, static_cast<int32_t>(live->writer->frameSize));
        EXPECT_EQ(live->pcmBufferBytes, live->framesPerRead * c.fileChannels * 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecordMs));
    PhoneStopRecord(r);

    // The stop returns once the module is idle again and the file finished.
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(ctx_->activeStream, nullptr);
    auto probe = Probe(path);
    EXPECT_EQ(probe["codec_name"], c.codec);
    EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(probe["channels"], std::to_string(c.fileChannels));
    EXPECT_EQ(AwaitFinished(5000), 1) << "MsgStreamFinished after a stop by the host";
    EXPECT_TRUE(RecorderGone(r));

    Capture audio = Decode(path, c.rate, c.fileChannels);
    EXPECT_NEAR(audio.Ms() / 1000.0, kExpectedSeconds, 0.1 * kExpectedSeconds);
    for (int ch = 0; ch < c.fileChannels; ++ch) {
        std::vector<float> x = audio.Channel(ch);
        EXPECT_NEAR(DominantHz(x, c.rate), kHandsetMicHz, 5.0) << "channel " << ch;
        EXPECT_GT(SoundFraction(x, c.rate), 0.95) << "channel " << ch << " has gaps";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RigRecordingCase,
    ::testing::Values(RecordCase{".wav", 16000, 1, 1, "pcm_s16le"},
                      RecordCase{".mp3", 16000, 1, 1, "mp3"},
                      RecordCase{".wav", 44100, 2, 2, "pcm_s16le"},
                      RecordCase{".mp3", 44100, 2, 2, "mp3"},
                      RecordCase{".wav", 16000, 0, 2, "pcm_s16le"},  // 0 means stereo
                      RecordCase{".mp3", 16000, 3, 2, "mp3"}));      // so does more than 2

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(RigRecording, ASecondRecordingIsRefusedAndTheFirstGoesOn) {
    const std::string first = dir_ + "/first.wav", second = dir_ + "/second.wav";
    TvRecorder* r = PhoneRecordFile(Utf16(first).c_str(), 16000, 1, 0, nullptr);
    ASSERT_NE(r, nullptr);
    int error = 0;
    EXPECT_EQ(PhoneRecordFile(Utf16(second).c_str(), 16000, 1, 0, &error), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(ctx_->mode, ModeRecording);
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecordMs));
    PhoneStopRecord(r);
    EXPECT_EQ(AwaitFinished(5000), 1);
    Capture audio = Decode(first, 16000, 1);
    EXPECT_NEAR(audio.Ms() / 1000.0, kExpectedSeconds, 0.1 * kExpectedSeconds);
    EXPECT_NEAR(DominantHz(audio.samples, 16000), kHandsetMicHz, 5.0);
}

TEST_F(RigRecording, IsRefusedDuringAPlaybackWhichPlaysOn) {
    constexpr double kPlayHz = 500;
    HandsetPlayback playback(kPlayHz, 6, window);
    ASSERT_TRUE(playback.ok());
    void* playing = ctx_->activeStream;
    const std::string path = dir_ + "/during.wav";
    int error = 0;
    EXPECT_EQ(PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, &error), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ctx_->mode, ModePlaying);
    EXPECT_EQ(ctx_->activeStream, playing);
    Capture heard = CaptureSource(SinkMonitor(kHandsetSink), 1000, 1);
    EXPECT_NEAR(DominantHz(heard.samples, heard.rate), kPlayHz, 5.0);
    EXPECT_GT(SoundFraction(heard.samples, heard.rate), 0.9);
}

// ---- Endings ------------------------------------------------------------------------------------

struct EndingCase {
    const char* extension;
    int rate;
    int channels;
    const char* fileSystem = "size=24k";  // Vorbis takes the rig's pure tone down to little
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.extension << " " << c.rate << " Hz x" << c.channels;
}

// Every container the recorder offers by name.
const EndingCase kEndingCases[] = {
    {".wav", 44100, 2},  {".wav", 16000, 1},
    {".mp3", 16000, 1},  {".mka", 44100, 2, "size=12k"},
    {".m4a", 16000, 1},  {".ogg", 44100, 2, "size=12k"},
    {".flac", 44100, 2},
};

class RigRecordingEnding : public RigRecording, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RigRecordingEnding, AFullFileSystemEndsTheRecordingByItselfAndWhatFitPlays) {
    const EndingCase& c = GetParam();
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, c.fileSystem) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    mounted_ = true;
    const std::string path = dir_ + "/full" + c.extension;
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), c.rate, c.channels, 0, nullptr);
    ASSERT_NE(r, nullptr);
    // The file system holds a few seconds; the file is written at least once a second.
    int finished = AwaitFinished(15000);
    const double endedAfter = std::chrono::duration<double>(Clock::now() - start).count();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(finished, 1) << "no MsgStreamFinished without PhoneStopRecord";
    EXPECT_EQ(err, "Error while writing audio frame\n");
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(ctx_->activeStream, nullptr);
    EXPECT_TRUE(RecorderGone(r));

    PhoneStopRecord(r);  // the recording has ended: nothing happens
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(AwaitFinished(300), 0);
    ASSERT_TRUE(fs::exists(path));

    EXPECT_FALSE(Probe(path)["codec_name"].empty()) << "the file does not read";
    Capture audio = Decode(path, c.rate, c.channels);
    EXPECT_GT(audio.Ms(), 100.0) << "nothing playable is left";
    // The rig's source runs up to two seconds ahead of the clock, and the failure shows at the
    // flush after the disk filled.
    EXPECT_LT(endedAfter - audio.Ms() / 1000.0, 3.5) << "ended after " << endedAfter << " s";
    if (audio.Frames() > 0) {
        EXPECT_NEAR(DominantHz(audio.Channel(0), c.rate), kHandsetMicHz, 5.0);
    }
}

TEST_P(RigRecordingEnding, AFileCopiedDuringTheRecordingPlaysUpToAboutASecondAgo) {
    const EndingCase& c = GetParam();
    const std::string path = dir_ + "/live" + c.extension;
    const std::string copy = dir_ + "/copy" + c.extension;
    TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), c.rate, c.channels, 0, nullptr);
    ASSERT_NE(r, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // What a crash of the host would leave.
    fs::copy_file(path, copy);
    PhoneStopRecord(r);
    EXPECT_EQ(AwaitFinished(5000), 1);

    EXPECT_FALSE(Probe(copy)["codec_name"].empty()) << "the cut file does not read";
    Capture cut = Decode(copy, c.rate, c.channels);
    // 3.5 s recorded, and the source runs ahead: at least two seconds were written out.
    EXPECT_GT(cut.Ms() / 1000.0, 2.0);
    EXPECT_NEAR(DominantHz(cut.Channel(0), c.rate), kHandsetMicHz, 5.0);
    EXPECT_GT(SoundFraction(cut.Channel(0), c.rate), 0.95);
    if (std::string(c.extension) == ".wav") {
        std::ifstream in(copy, std::ios::binary);
        char head[8] = {};
        ASSERT_TRUE(in.read(head, sizeof head));
        uint32_t riffSize = 0;
        std::memcpy(&riffSize, head + 4, 4);
        EXPECT_NE(riffSize, 0xFFFFFFFFu);
        EXPECT_LE(riffSize + 8u, fs::file_size(copy));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, RigRecordingEnding, ::testing::ValuesIn(kEndingCases));

TEST_F(RigRecording, AFolderRemovedUnderTheRecordingEndsIt) {
    // The open file could still be written, but nobody would ever reach it.
    const std::string folder = dir_ + "/takes";
    ASSERT_TRUE(fs::create_directory(folder));
    testing::internal::CaptureStderr();
    TvRecorder* r = PhoneRecordFile(Utf16(folder + "/gone.mp3").c_str(), 16000, 1, 0, nullptr);
    ASSERT_NE(r, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove_all(folder);
    int finished = AwaitFinished(5000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(finished, 1) << "no MsgStreamFinished without PhoneStopRecord";
    EXPECT_EQ(err, "Error while writing audio frame\n");
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_TRUE(RecorderGone(r));
}

TEST_F(RigRecording, WithoutARecordingThreadTheStopClosesTheStreamAndFinishesTheFile) {
    const std::string path = dir_ + "/nothread.wav";
    // No thread at all: neither the device open's (which then runs on the caller) nor the
    // recording's.
    up_test_fail_thread_creates(2);
    int error = 0;
    TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, &error);
    up_test_fail_thread_creates(0);
    ASSERT_NE(r, nullptr) << "set-up succeeds even without its thread";
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ctx_->mode, ModeRecording);
    EXPECT_NE(ctx_->activeStream, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PhoneStopRecord(r);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(ctx_->activeStream, nullptr) << "the closed stream is still the active one";
    EXPECT_EQ(RecorderAcquire(r), nullptr);
    EXPECT_EQ(AwaitFinished(300), 0) << "nothing is posted without a thread";
    for (const auto& s : SourceOutputs()) {
        EXPECT_FALSE(s.pid == getpid() && s.device == kHandsetSource)
            << "an input stream is still open";
    }
    EXPECT_TRUE(WavFinished(path));
    EXPECT_EQ(Decode(path, 16000, 1).Frames(), 0u) << "nothing was read into it";
}

TEST_F(RigRecording, StopsRightAfterTheStartFinishEveryFile) {
    for (int round = 0; round < 3; ++round) {
        const std::string path = dir_ + "/quick" + std::to_string(round) + ".wav";
        TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, nullptr);
        ASSERT_NE(r, nullptr) << "round " << round;
        PhoneStopRecord(r);
        EXPECT_EQ(ctx_->mode, ModeIdle);
        EXPECT_EQ(AwaitFinished(5000), 1) << "round " << round;
        EXPECT_TRUE(WavFinished(path)) << "round " << round;
        EXPECT_TRUE(RecorderGone(r));
    }
}

}  // namespace
