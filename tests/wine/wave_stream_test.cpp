// The devices behind real MME streams on the rig's handset, with the audio library's stream calls
// and without them (as with a PortAudio build that does not export them).
#include <gtest/gtest.h>
#include <portaudio.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "port/wave.h"
#include "port/win32/winmm.h"
#include "rig_support.h"

namespace {

constexpr const char* kHandsetSpeaker = "QUIVEK USB PHONE Analog Stereo";
constexpr const char* kHandsetMic = "QUIVEK USB PHONE Mono";

// The audio library, initialised for the test's length.
class AudioLibrary {
  public:
    // Pa_Terminate has to pair with a successful Pa_Initialize, so the result is kept in ok_ and
    // the destructor terminates only when it is true.
    AudioLibrary() : ok_(Pa_Initialize() == paNoError) {}
    ~AudioLibrary() {
        if (ok_) Pa_Terminate();
    }
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// The MME device of this name and side, or paNoDevice.
PaDeviceIndex MmeDevice(const char* name, up_direction side) {
    // Without MME in the library this index is a negative error code. info then stays null, the
    // loop never runs and the caller gets paNoDevice.
    PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paMME);
    const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    for (int i = 0; info && i < info->deviceCount; ++i) {
        // The loop counts within the MME list, while Pa_GetDeviceInfo and Pa_OpenStream take the
        // library's global index, so each position is converted first.
        PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
        if (!device || std::strcmp(device->name, name) != 0) continue;
        const bool input = side == up_direction::input;
        // A name match alone is not enough: an entry without channels on the wanted side is passed
        // over and the search goes on.
        if ((input ? device->maxInputChannels : device->maxOutputChannels) > 0) return index;
    }
    return paNoDevice;
}

// An open, unstarted stream on one device.
class Stream {
  public:
    Stream(PaDeviceIndex device, up_direction side) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) return;
        const bool input = side == up_direction::input;
        PaStreamParameters p{device, 1, paInt16,
                             input ? info->defaultLowInputLatency : info->defaultLowOutputLatency,
                             nullptr};
        // One side is null, so the stream runs in one direction only, and without a callback it is
        // a blocking stream. On failure the handle is reset to null, which the tests check through
        // get().
        if (Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, 48000, 1024,
                          paClipOff, nullptr, nullptr) != paNoError) {
            stream_ = nullptr;
        }
    }
    // Each Stream is a local of a test body, so it closes before the fixture's library_ terminates
    // PortAudio.
    ~Stream() {
        if (stream_) Pa_CloseStream(stream_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    PaStream* get() const { return stream_; }

  private:
    PaStream* stream_ = nullptr;
};

struct Side {
    const char* label;
    up_direction direction;
    const char* name;
    bool input() const { return direction == up_direction::input; }
};
const Side kSides[] = {
    {"output", up_direction::output, kHandsetSpeaker},
    {"input", up_direction::input, kHandsetMic},
};

// The parameter goes to MakeWaveApi: true for a wave API with the audio library's stream calls,
// false for one without them.
class WinWaveStream : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so the bodies may rely
        // on wave_ being set.
        if (!wine_test::RigPresent()) GTEST_SKIP() << "needs the audio rig (PULSE_SERVER)";
        ASSERT_TRUE(library_.ok());
        wave_ = win32::MakeWaveApi(GetParam());
        ASSERT_NE(wave_, nullptr);
    }
    // Declared before wave_ and so destroyed after it: PortAudio is still initialised while the
    // wave API goes away.
    AudioLibrary library_;
    std::unique_ptr<up_wave_api> wave_;
};

// A noted stream is on the MME list, and its wave id names the handset, either way.
TEST_P(WinWaveStream, ANotedHandsetStreamHasTheHandsetsWaveDevice) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.label);
        PaDeviceIndex device = MmeDevice(side.name, side.direction);
        ASSERT_NE(device, paNoDevice);
        Stream stream(device, side.direction);
        ASSERT_NE(stream.get(), nullptr);
        // The side the stream lacks is passed as -1: an output stream on device 5 is noted as (-1,
        // 5), an input stream as (5, -1).
        wave_->note_stream(stream.get(), side.input() ? device : -1, side.input() ? -1 : device);

        EXPECT_EQ(wave_->stream_kind(stream.get()), UP_WAVE_STREAM_LISTED);
        // Neither id starts as a valid one: if the call left the handset's side unwritten, the -2
        // would fail the check for id >= 0 below.
        int32_t inputId = -2, outputId = -2;
        ASSERT_TRUE(wave_->stream_devices(stream.get(), &inputId, &outputId));
        int32_t id = side.input() ? inputId : outputId;
        EXPECT_EQ(side.input() ? outputId : inputId, UP_WAVE_MAPPER);  // the absent side
        ASSERT_GE(id, 0);
        char name[UP_WAVE_NAME_CAPACITY];
        ASSERT_EQ(wave_->device_name(side.direction, id, name), UP_WAVE_OK);
        EXPECT_STREQ(name, side.name);
        // The note is keyed by the stream's pointer, so it is dropped while the stream is still
        // open, before the end of this pass closes it.
        wave_->forget_stream(stream.get());
    }
}

// Unnoted, a stream is known only through the stream calls.
TEST_P(WinWaveStream, AnUnnotedStreamIsKnownOnlyThroughTheStreamCalls) {
    bool calls = GetParam();
    PaDeviceIndex device = MmeDevice(kHandsetSpeaker, up_direction::output);
    ASSERT_NE(device, paNoDevice);
    Stream stream(device, up_direction::output);
    ASSERT_NE(stream.get(), nullptr);

    EXPECT_EQ(wave_->stream_kind(stream.get()),
              calls ? UP_WAVE_STREAM_LISTED : UP_WAVE_STREAM_UNKNOWN);
    int32_t inputId = -2, outputId = -2;
    // The return value itself is under test: true with the stream calls, false without them, since
    // nothing has been noted yet.
    EXPECT_EQ(wave_->stream_devices(stream.get(), &inputId, &outputId), calls);
    // A forgotten stream is unnoted again.
    wave_->note_stream(stream.get(), -1, device);
    wave_->forget_stream(stream.get());
    // With the stream calls the stream stays known after forget_stream, so only the other variant
    // can show that the note is gone.
    if (!calls) {
        EXPECT_EQ(wave_->stream_kind(stream.get()), UP_WAVE_STREAM_UNKNOWN);
    }
}

// Bool() runs every test of the fixture twice, with false and with true; the lambda gives the two
// runs readable names in place of an index.
INSTANTIATE_TEST_SUITE_P(, WinWaveStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithStreamCalls"
                                                           : "WithoutStreamCalls");
                         });

}  // namespace
