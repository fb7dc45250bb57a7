// A stream stays on the device it was opened on: the handset taken away ends its playback or
// recording instead of the server carrying it to the built-in device, and a new default device
// leaves a running playback where it is.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "devices/audio_library.h"
#include "faults_support.h"
#include "support/signal.h"

namespace {
using namespace tvfaults;

// Starts a playback or recording through the module, takes its device away or moves the default
// sink, and judges the outcome from two sides: by the module's MsgStreamFinished and idle mode,
// and by what the server lists and what a capture hears. OurStreamOn ties the server's streams to
// this process, and WavMono reads a recording back so that its tones tell which microphone was
// heard. Apart from the start-up race, which cuts in on purpose, a test waits until its stream is
// on the handset before it touches the devices.
class DeviceLoss : public ModuleOnRig {};
constexpr int kRate = 48000;

// A capture made by the tests can carry this process's pid too, so the pid alone is not enough:
// the capture's media name keeps it from being taken for the module's stream.
bool OurStreamOn(bool sinkInput, const char* device) {
    for (const tvtest::Stream& s : sinkInput ? tvtest::SinkInputs() : tvtest::SourceOutputs())
        if (s.pid == getpid() && s.mediaName != tvtest::kCaptureMediaName && s.device == device)
            return true;
    return false;
}

// The mono mix of a 16-bit PCM WAV's data chunk.
std::vector<float> WavMono(const fs::path& path, int* rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    // The first 12 bytes are the RIFF header; the chunks follow. A file too short for one chunk
    // header gives an empty mix and leaves *rate as the caller set it.
    size_t at = 12;
    int channels = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        // Counted from the chunk's start, the channel count is at byte 10 and the sample rate at
        // byte 12, so 16 bytes must be there before either is read.
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && at + 16 <= bytes.size()) {
            uint16_t ch;
            uint32_t r;
            std::memcpy(&ch, &bytes[at + 10], 2);
            std::memcpy(&r, &bytes[at + 12], 4);
            channels = ch;
            *rate = static_cast<int>(r);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && channels > 0) {
            // The size in the header may exceed what the file holds, so the end is cut to the
            // bytes read; the loop then takes whole frames only, 2 bytes each for mono and 4 for
            // stereo.
            size_t end = std::min(bytes.size(), at + 8 + static_cast<size_t>(size));
            for (size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) {
                    int16_t v;
                    std::memcpy(&v, &bytes[i + 2 * c], 2);
                    sum += v / 32768.0f;
                }
                out.push_back(sum / channels);
            }
            break;
        }
        // Chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return out;
}

TEST_F(DeviceLoss, HandsetSinkGoneEndsThePlaybackAndNothingPlaysOnTheBuiltInSpeaker) {
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &player));
    ASSERT_TRUE(WaitFor(5000, [] { return OurStreamOn(true, tvtest::kHandsetSink); }))
        << "the playback never reached the handset";

    tvtest::UnloadSink(tvtest::kHandsetSink);
    Clock::time_point gone = Clock::now();
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 3000))
        << "no MsgStreamFinished within 3 s of the handset's loss";
    EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));
    EXPECT_FALSE(OurStreamOn(true, tvtest::kBuiltinSink)) << "the playback went to the speaker";
    tvtest::Capture heard = tvtest::CaptureSource(tvtest::SinkMonitor(tvtest::kBuiltinSink), 500);
    EXPECT_LT(tvtest::Rms(heard.Mono()), 0.001) << "the built-in speaker plays after the loss";
    // The waits above add up to at most 3 s for the message, 1 s for the idle mode and 0.5 s of
    // capture, so 6 s leaves 1.5 s for the calls themselves.
    EXPECT_LT(MsSince(gone), 6000);
}

// The handset's sink unloaded once, a moment after the playback's stream opened on it.
std::atomic<bool> g_unloadArmed{false};
std::atomic<int> g_unloadDelayMs{0};
void UnloadHandsetOnOpen() {
    if (!g_unloadArmed.exchange(false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_unloadDelayMs.load()));
    try {
        tvtest::UnloadSink(tvtest::kHandsetSink);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

// On PipeWire a new stream is linked a moment after it opens: a handset gone in that moment must
// not leave it to the session manager, which links it to the built-in speaker. (A handset gone
// before the device list was read is no device: the playback then takes the system default.)
TEST_F(DeviceLoss, HandsetSinkGoneAsThePlaybackStartsEndsItAndNothingPlaysOnTheBuiltInSpeaker) {
    const fs::path file = folder / "long.wav";
    WriteToneWav(file, 30, 44100, 440);
    g_streamOpened = &UnloadHandsetOnOpen;
    for (int delayMs : {0, 3, 10}) {
        SCOPED_TRACE("the handset's sink unloaded " + std::to_string(delayMs) +
                     " ms after the stream opened");
        g_unloadDelayMs = delayMs;
        g_unloadArmed = true;
        TvPlayer* player = nullptr;
        ASSERT_NO_FATAL_FAILURE(PlayFile(file, window, &player));
        // Bounds against hanging on a loaded machine: the module ends such a stream within
        // about 3 s, or, where PipeWire's own plugin leaves it unlinked, when the monitor gives
        // it up after about 5 s.
        ASSERT_TRUE(WaitFor(10000, [] { return !g_unloadArmed; })) << "no stream opened";
        EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000))
            << "no MsgStreamFinished within 8 s of the handset's loss";
        EXPECT_TRUE(WaitFor(2000, [] { return ModuleModeNow() == ModeIdle; }));
        EXPECT_FALSE(OurStreamOn(true, tvtest::kBuiltinSink)) << "the playback went to the speaker";
        tvtest::Capture heard =
            tvtest::CaptureSource(tvtest::SinkMonitor(tvtest::kBuiltinSink), 500);
        EXPECT_LT(tvtest::Rms(heard.Mono()), 0.001) << "the built-in speaker plays after the loss";
        ASSERT_EQ(tvtest::EnsureRig(), "");
        tvtest::ResetRig();
    }
    g_streamOpened = nullptr;
}

TEST_F(DeviceLoss, HandsetMicrophoneGoneEndsTheRecordingWithoutTheBuiltInMicrophone) {
    const fs::path file = folder / "recording.wav";
    int error = 7;
    TvRecorder* recorder = PhoneRecordFile(Utf16(file.string()).c_str(), kRate, 1, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    ASSERT_TRUE(WaitFor(5000, [] { return OurStreamOn(false, tvtest::kHandsetSource); }))
        << "the recording never reached the handset's microphone";
    // kRate * 2 is 96000 bytes, one second of 16-bit mono, so there is sound from before the loss
    // to look for in the file.
    ASSERT_TRUE(WaitFor(6000, [&] { return fs::file_size(file) > kRate * 2; }));

    tvtest::UnloadSource(tvtest::kHandsetSource);
    // The server's stream ends with the device rather than moving to the other microphone.
    EXPECT_TRUE(WaitFor(3000, [] {
        // Unlike OurStreamOn this looks at every source, so a stream moved to another microphone
        // also counts as alive.
        for (const tvtest::Stream& s : tvtest::SourceOutputs())
            if (s.pid == getpid() && s.mediaName != tvtest::kCaptureMediaName) return false;
        return true;
    })) << "the recording's stream lives on after its microphone is gone";
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 3000))
        << "no MsgStreamFinished within 3 s of the microphone's loss";
    // Time in which a moved stream would have heard the built-in microphone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The recorder still has to be stopped although its stream has ended, and the file is read
    // back only once this call has returned.
    auto stopped = std::async(std::launch::async, [recorder] { PhoneStopRecord(recorder); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "PhoneStopRecord hangs with the microphone gone";

    int rate = 0;
    std::vector<float> mono = WavMono(file, &rate);
    ASSERT_EQ(rate, kRate);
    ASSERT_GE(mono.size(), static_cast<size_t>(kRate)) << "the audio before the loss is lost";
    // The two microphones give different tones, so the file itself shows which was heard.
    EXPECT_GT(tvtest::ToneAmplitude(mono, rate, tvtest::kHandsetMicHz), 0.05)
        << "the handset's tone is missing";
    EXPECT_LT(tvtest::ToneAmplitude(mono, rate, tvtest::kBuiltinMicHz), 0.01)
        << "the recording heard the built-in microphone";
}

// A handset unplugged mid-play and plugged in again: the next playback, started at once, plays on
// it to its end (a call that rings just after a replug is heard).
TEST_F(DeviceLoss, AHandsetThatComesBackIsPlayedOnByTheNextPlayback) {
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &player, kRate, 440));
    ASSERT_TRUE(WaitFor(5000, [] { return OurStreamOn(true, tvtest::kHandsetSink); }));
    tvtest::UnloadSink(tvtest::kHandsetSink);
    ASSERT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000));
    ASSERT_TRUE(WaitFor(2000, [] { return ModuleModeNow() == ModeIdle; }));
    tvtest::ResetRig();  // the sink back under its name, the default again

    const fs::path ring = folder / "ring.wav";
    WriteToneWav(ring, 2, kRate, 660);
    tvtest::AsyncCapture handset(tvtest::SinkMonitor(tvtest::kHandsetSink), 3000);
    const Clock::time_point started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(PlayFile(ring, window, &player));
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 8000)) << "the ring never ended";
    EXPECT_GT(MsSince(started), 1800) << "the ring ended early";
    tvtest::Capture heard = handset.Take();
    EXPECT_GT(tvtest::ToneAmplitude(heard.Mono(), heard.rate, 660), 0.05)
        << "the ring was not heard on the handset";
    EXPECT_GT(tvtest::Summarize(heard).soundFraction * 3000, 1500)
        << "the handset heard less than most of the ring";
}

TEST_F(DeviceLoss, NewDefaultSinkLeavesARunningPlaybackOnTheHandset) {
    TvPlayer* player = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &player, kRate, 440));
    ASSERT_TRUE(WaitFor(5000, [] { return OurStreamOn(true, tvtest::kHandsetSink); }));

    tvtest::SetDefaultSink(tvtest::kBuiltinSink);
    // Gives a move to the new default time to happen; a check made at once could pass before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Runs alongside the handset's capture, so both sinks are heard over about the same second.
    tvtest::AsyncCapture speaker(tvtest::SinkMonitor(tvtest::kBuiltinSink), 1000);
    tvtest::Capture handset =
        tvtest::CaptureSource(tvtest::SinkMonitor(tvtest::kHandsetSink), 1000);
    tvtest::Capture builtin = speaker.Take();
    EXPECT_TRUE(OurStreamOn(true, tvtest::kHandsetSink)) << "the playback left the handset";
    EXPECT_FALSE(OurStreamOn(true, tvtest::kBuiltinSink));
    EXPECT_GT(tvtest::ToneAmplitude(handset.Mono(), handset.rate, 440), 0.05)
        << "the handset no longer plays the file";
    EXPECT_LT(tvtest::Rms(builtin.Mono()), 0.001) << "the built-in speaker plays the file";
    // Nothing ended this playback, so the test has to stop it itself.
    PhoneStopPlay(player);
}

}  // namespace
