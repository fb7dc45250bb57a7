// The rig itself: PortAudio sees its two devices, what is played reaches the right speaker, each
// microphone has its own tone, and the helpers read back what they change.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/audio_library.h"
#include "port/wave.h"
#include "support/rig.h"

namespace {
using namespace tvtest;
constexpr double kPi = 3.14159265358979323846;

// Common fixture: each test starts from a reset rig and leaves one behind. The static helpers turn
// a device name into what Pa_OpenStream needs: DeviceNamed restarts the library and finds the
// index, then Side fills in the stream parameters for it.
class Rig : public ::testing::Test {
  protected:
    void SetUp() override {
        // EnsureRig returns an empty string on success. Any other text ends SetUp here, so ready_
        // stays false and TearDown, which GoogleTest still runs, leaves the rig alone.
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
        ready_ = true;
    }
    void TearDown() override {
        // The library goes down before the reset, so the rig is not changed under an initialised
        // PortAudio.
        AudioLibraryTerminate();
        if (ready_) ResetRig();
    }
    // The module's device on that side whose name holds `name`, after a fresh start of the
    // library.
    static PaDeviceIndex DeviceNamed(const std::string& name, up_direction side) {
        EXPECT_EQ(AudioLibraryFreshStart(), paNoError);
        std::vector<up_wave_entry> entries;
        EXPECT_EQ(up_wave_host_devices(&entries), 0);
        for (const up_wave_entry& e : entries)
            if (e.side == side && std::string(e.name).find(name) != std::string::npos)
                return e.audioDevice;
        // The failure is recorded but does not stop the caller, so callers compare the result with
        // paNoDevice before opening a stream on it.
        ADD_FAILURE() << "the module lists no device named \"" << name << "\" on the "
                      << (side == up_direction::input ? "input" : "output") << " side";
        return paNoDevice;
    }
    // The returned pointer points into *out, which the caller owns and must keep alive until
    // Pa_OpenStream has returned. It is non-null even when the EXPECT above it fails.
    static PaStreamParameters* Side(PaDeviceIndex d, up_direction side, int channels,
                                    up_wave_stream_side* out) {
        EXPECT_TRUE(up_wave_stream_side_of(d, side, channels, paFloat32, out));
        return &out->parameters;
    }
    bool ready_ = false;
};

// The rig is a desktop: the server's devices are the module's, and the decoy that stands for
// the handset's raw hardware is an ALSA device that PortAudio sees but the module never lists.
TEST_F(Rig, TheModuleListsTheServersDevicesAndNotTheDecoy) {
    for (const char* name : {kHandsetDevice, kBuiltinDevice}) {
        EXPECT_NE(DeviceNamed(name, up_direction::input), paNoDevice) << name;
        EXPECT_NE(DeviceNamed(name, up_direction::output), paNoDevice) << name;
    }
    // PortAudio is still initialised here from the last DeviceNamed call. A negative count,
    // PortAudio's way of reporting an error, skips the loop and leaves the flag false, which fails
    // the check below.
    bool decoyInPortAudio = false;
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i)
        decoyInPortAudio = decoyInPortAudio || Pa_GetDeviceInfo(i)->name == std::string(kDecoyPcm);
    EXPECT_TRUE(decoyInPortAudio) << "the rig's decoy pcm is not in ALSA's list";
    std::vector<up_wave_entry> entries;
    ASSERT_EQ(up_wave_host_devices(&entries), 0);
    for (const up_wave_entry& e : entries) EXPECT_NE(std::string(e.name), kDecoyPcm);
}

// The check that the decoy stays silent fails when something plays on it.
TEST_F(Rig, SoundOnTheDecoyFailsTheNextReset) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "tonvela rig test", PA_STREAM_PLAYBACK, kDecoySink,
                                 "decoy", &format, nullptr, nullptr, &error);
    ASSERT_NE(s, nullptr) << pa_strerror(error);
    // 24000 mono samples at 48000 Hz: half a second of tone.
    std::vector<float> tone(48000 / 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 440 * double(i) / 48000));
    EXPECT_EQ(pa_simple_write(s, tone.data(), tone.size() * sizeof(float), &error), 0);
    // Waits until the server has played all that was written. Freeing the stream without it could
    // drop the tone before it is heard on the decoy.
    EXPECT_EQ(pa_simple_drain(s, &error), 0);
    pa_simple_free(s);
    EXPECT_NE(DecoyHeard(), "");
    // The throwing reset also clears the report. The order matters: without this call, the reset
    // in TearDown would be the one to throw.
    EXPECT_THROW(ResetRig(), std::runtime_error);
    EXPECT_EQ(DecoyHeard(), "") << "the reset forgets what it reported";
}

TEST_F(Rig, TheAudioStackIsQuietOnTheStandardStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const char* name : {kHandsetDevice, kBuiltinDevice}) {
        PaDeviceIndex input = DeviceNamed(name, up_direction::input);
        PaDeviceIndex output = DeviceNamed(name, up_direction::output);
        // Goes on instead of returning, so that both captures are still ended below.
        if (input == paNoDevice || output == paNoDevice) continue;
        up_wave_stream_side inSide, outSide;
        PaStreamParameters* in = Side(input, up_direction::input, 1, &inSide);
        PaStreamParameters* out = Side(output, up_direction::output, 1, &outSide);
        PaStream* stream = nullptr;
        std::vector<float> block(4800);
        // Null callback: the stream is used with blocking reads and writes. 4800 frames are 100
        // ms, or ten buffers of 480, in each direction. Their results go unchecked, as the test
        // judges only what gets printed.
        if (Pa_OpenStream(&stream, in, out, 48000, 480, paNoFlag, nullptr, nullptr) == paNoError) {
            Pa_StartStream(stream);
            Pa_ReadStream(stream, block.data(), 4800);
            Pa_WriteStream(stream, block.data(), 4800);
            Pa_CloseStream(stream);
        } else {
            ADD_FAILURE() << "no full-duplex stream on " << name;
        }
        AudioLibraryTerminate();
    }
    // Both captures end before the first check, because GoogleTest prints failures on stdout. A
    // failure recorded inside the loop therefore shows up in this text too.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

// One device as the module names it, with the server's names for its two ends, the sink that must
// stay silent meanwhile, and the tone its microphone carries.
struct Route {
    const char* device;
    const char* sink;
    const char* otherSink;
    const char* source;
    double micHz;
};
// GoogleTest finds this overload by argument type and uses it to show the parameter; otherwise it
// would dump the struct's bytes.
void PrintTo(const Route& r, std::ostream* os) {
    *os << r.device;
}
// Each row's otherSink is the sink of the other row, so leakage is checked in both directions.
const Route kRoutes[] = {
    {kHandsetDevice, kHandsetSink, kBuiltinSink, kHandsetSource, kHandsetMicHz},
    {kBuiltinDevice, kBuiltinSink, kHandsetSink, kBuiltinSource, kBuiltinMicHz},
};

class RigRoute : public Rig, public ::testing::WithParamInterface<Route> {};

TEST_P(RigRoute, ToneWrittenToTheDeviceReachesOnlyItsSink) {
    const Route& r = GetParam();
    constexpr int kRate = 48000, kToneMs = 1000, kCaptureMs = 2500;
    constexpr double kAmplitude = 0.5;
    // Both captures are running before the device is looked up and opened. Of their 2500 ms the
    // tone takes 1000, which leaves 1500 for the library's restart, the opening and the draining.
    AsyncCapture mine(SinkMonitor(r.sink), kCaptureMs);
    AsyncCapture other(SinkMonitor(r.otherSink), kCaptureMs);

    PaDeviceIndex d = DeviceNamed(r.device, up_direction::output);
    ASSERT_NE(d, paNoDevice);
    up_wave_stream_side side;
    PaStream* stream = nullptr;
    ASSERT_EQ(Pa_OpenStream(&stream, nullptr, Side(d, up_direction::output, 2, &side), kRate, 480,
                            paNoFlag, nullptr, nullptr),
              paNoError);
    ASSERT_EQ(Pa_StartStream(stream), paNoError);
    // Interleaved stereo: 480 frames of two samples, 960 floats.
    std::vector<float> block(2 * 480);
    std::vector<Stream> live;
    // 48000 frames in steps of 480 make 100 blocks, n running from 0 to 99.
    for (int frame = 0, n = 0; frame < kRate * kToneMs / 1000; frame += 480, ++n) {
        // The phase counts from the start of the tone, not of the block. A block holds 4.4 periods
        // of 440 Hz, so restarting the sine in each one would put a jump at every boundary.
        for (int i = 0; i < 480; ++i)
            block[2 * i] = block[2 * i + 1] =
                static_cast<float>(kAmplitude * std::sin(2 * kPi * 440 * (frame + i) / kRate));
        ASSERT_EQ(Pa_WriteStream(stream, block.data(), 480), paNoError);
        // Taken about halfway through the tone, since a closed stream is no longer in the server's
        // list.
        if (n == 50) live = SinkInputs();
    }
    // Pa_StopStream returns once the pending buffers have played, so the tone keeps its full
    // length for the duration check below.
    EXPECT_EQ(Pa_StopStream(stream), paNoError);
    EXPECT_EQ(Pa_CloseStream(stream), paNoError);

    int onSink = 0;
    for (const Stream& s : live) {
        EXPECT_NE(s.device, r.otherSink) << "a stream of this process on the other sink";
        onSink += s.device == r.sink && s.pid == getpid();
    }
    EXPECT_EQ(onSink, 1) << "this process's stream is no sink-input of " << r.sink;

    SignalSummary heard = Summarize(mine.Take());
    EXPECT_NEAR(heard.hz, 440, 5);
    // The fraction is of the whole capture: 1000 ms of tone in 2500 ms is 0.4, and the tolerance
    // accepts 0.36 to 0.44.
    EXPECT_NEAR(heard.soundFraction * kCaptureMs, kToneMs, 100);
    SignalSummary elsewhere = Summarize(other.Take());
    // A sine of amplitude 0.5 has an rms of about 0.35, so this limit is over 300 times lower.
    EXPECT_LT(elsewhere.rms, 1e-3) << r.otherSink << " heard " << elsewhere.hz << " Hz";
}

TEST_P(RigRoute, ReadingTheDeviceGivesItsMicrophonesTone) {
    const Route& r = GetParam();
    constexpr int kRate = 48000, kFrames = kRate;
    PaDeviceIndex d = DeviceNamed(r.device, up_direction::input);
    ASSERT_NE(d, paNoDevice);
    up_wave_stream_side side;
    PaStream* stream = nullptr;
    ASSERT_EQ(Pa_OpenStream(&stream, Side(d, up_direction::input, 1, &side), nullptr, kRate, 480,
                            paNoFlag, nullptr, nullptr),
              paNoError);
    ASSERT_EQ(Pa_StartStream(stream), paNoError);
    std::vector<float> heard(kFrames);
    // One second is exactly 100 reads of 480 frames. The block size must divide kFrames, or the
    // last read would write past the end of the vector.
    for (int at = 0; at < kFrames; at += 480)
        ASSERT_EQ(Pa_ReadStream(stream, heard.data() + at, 480), paNoError);
    // Listed while the stream is still open, for the same reason as in the playback test.
    std::vector<Stream> live = SourceOutputs();
    EXPECT_EQ(Pa_CloseStream(stream), paNoError);

    EXPECT_NEAR(DominantHz(heard, kRate), r.micHz, 5);
    // A level check beside the frequency: a faint trace of the right tone is not enough.
    EXPECT_GT(Rms(heard), 0.05);
    int onSource = 0;
    for (const Stream& s : live) onSource += s.device == r.source && s.pid == getpid();
    EXPECT_EQ(onSource, 1) << "this process's stream is no source-output of " << r.source;
}

INSTANTIATE_TEST_SUITE_P(Devices, RigRoute, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& p) {
                             // The std::string makes this a comparison of text; two const char
                             // pointers would be compared by address. The names must differ
                             // between cases, as GoogleTest rejects duplicates.
                             return std::string(
                                 p.param.sink == std::string(kHandsetSink) ? "handset" : "builtin");
                         });

TEST_F(Rig, StartsWithTheHandsetAsDefaultAndDescribedDevices) {
    EXPECT_EQ(DefaultSink(), kHandsetSink);
    EXPECT_EQ(DefaultSource(), kHandsetSource);
    EXPECT_EQ(Sink(kHandsetSink).description, "QUIVEK USB PHONE Analog Stereo");
    EXPECT_EQ(Sink(kBuiltinSink).description, "Built-in Audio Analog Stereo");
    EXPECT_EQ(Source(kHandsetSource).description, "QUIVEK USB PHONE Mono");
    EXPECT_EQ(Source(kBuiltinSource).description, "Built-in Audio Microphone");
    // The server offers a sink's monitor as a source, so it is looked up with Source and told
    // apart by isMonitor.
    EXPECT_TRUE(Source(SinkMonitor(kHandsetSink)).isMonitor);
    EXPECT_FALSE(Source(kHandsetSource).isMonitor);
}

// The flag selects the sink or the source helpers, which are separate functions for the same
// operations.
struct Endpoint {
    const char* name;
    bool sink;
};
const Endpoint kEndpoints[] = {
    {kHandsetSink, true}, {kBuiltinSink, true}, {kHandsetSource, false}, {kBuiltinSource, false}};

Device Read(const Endpoint& e) {
    return e.sink ? Sink(e.name) : Source(e.name);
}

// After each change all four endpoints are read, so a change that lands on the wrong one, or on
// several, is caught.
TEST_F(Rig, VolumeAndMuteChangesAreReadBackOnTheirEndpointOnly) {
    for (const Endpoint& e : kEndpoints) {
        SCOPED_TRACE(e.name);
        e.sink ? SetSinkVolume(e.name, 0.25) : SetSourceVolume(e.name, 0.25);
        e.sink ? SetSinkMute(e.name, true) : SetSourceMute(e.name, true);
        for (const Endpoint& o : kEndpoints) {
            Device d = Read(o);
            // Comparing pointers is enough here: e and o both refer to elements of kEndpoints, so
            // the same endpoint has the same pointer.
            bool changed = o.name == e.name;
            EXPECT_NEAR(d.volume, changed ? 0.25 : 1.0, 1e-4) << o.name;
            EXPECT_EQ(d.mute, changed) << o.name;
        }
        // Brings the endpoint back to full volume and unmuted, which the next round expects of
        // every endpoint but its own.
        ResetRig();
        EXPECT_NEAR(Read(e).volume, 1.0, 1e-4);
        EXPECT_FALSE(Read(e).mute);
    }
}

TEST_F(Rig, DefaultChangesAreReadBack) {
    SetDefaultSink(kBuiltinSink);
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    // The two defaults are independent: moving the sink leaves the source where it was.
    EXPECT_EQ(DefaultSource(), kHandsetSource);
    SetDefaultSource(kBuiltinSource);
    EXPECT_EQ(DefaultSource(), kBuiltinSource);
    EXPECT_THROW(SetDefaultSink("tv_no_such_sink"), std::runtime_error);
    ResetRig();
    EXPECT_EQ(DefaultSink(), kHandsetSink);
    EXPECT_EQ(DefaultSource(), kHandsetSource);
}

TEST_F(Rig, MicrophoneToneCanBeChangedSilencedAndMuted) {
    SetSourceTone(kHandsetSource, 1500);
    EXPECT_NEAR(DominantHz(CaptureSource(kHandsetSource, 500, 1).Mono(), 48000), 1500, 5);
    // Changing the tone must not cost the source its description or its place as the default.
    EXPECT_EQ(Source(kHandsetSource).description, "QUIVEK USB PHONE Mono");
    EXPECT_EQ(DefaultSource(), kHandsetSource);

    // A tone of 0 Hz means silence. The mute flag stays off, so the silence comes from the signal
    // itself.
    SetSourceTone(kHandsetSource, 0);
    EXPECT_LT(Summarize(CaptureSource(kHandsetSource, 500, 1)).rms, 1e-4);
    EXPECT_FALSE(Source(kHandsetSource).mute);

    // The tone has to be back before muting; otherwise the silence measured next would prove
    // nothing about the mute.
    ResetRig();
    EXPECT_NEAR(Summarize(CaptureSource(kHandsetSource, 500, 1)).hz, kHandsetMicHz, 5);
    SetSourceMute(kHandsetSource, true);
    EXPECT_LT(Summarize(CaptureSource(kHandsetSource, 500, 1)).rms, 1e-4);
    // The other microphone is untouched throughout.
    EXPECT_NEAR(Summarize(CaptureSource(kBuiltinSource, 500, 1)).hz, kBuiltinMicHz, 5);
}

TEST_F(Rig, CapturesAreListedAsThisProcesssSourceOutputs) {
    AsyncCapture capture(SinkMonitor(kBuiltinSink), 300);
    // Listed before Take, while the 300 ms capture is still running.
    std::vector<Stream> live = SourceOutputs();
    capture.Take();
    int found = 0;
    for (const Stream& s : live) {
        // The rig's own keepalive readers are source outputs as well; the media name leaves them
        // out.
        if (s.mediaName != kCaptureMediaName) continue;
        ++found;
        EXPECT_EQ(s.device, SinkMonitor(kBuiltinSink));
        EXPECT_EQ(s.pid, getpid());
        EXPECT_NEAR(s.volume, 1.0, 1e-4);
        EXPECT_FALSE(s.mute);
    }
    EXPECT_EQ(found, 1);
}
}  // namespace

namespace {
class RigSinkBack : public Rig, public ::testing::WithParamInterface<const char*> {};

// A sink unloaded and loaded again gets the rig's reader of its monitor back: without it the
// sink renders two seconds ahead and every playback on it starts and ends late. The server moves
// the old reader to another source instead of ending it.
TEST_P(RigSinkBack, ReloadedSinkHasTheRigsReaderOnItsMonitorAgain) {
    UnloadSink(GetParam());
    // The reset is what loads the missing sink again.
    ResetRig();
    int onTheMonitor = 0;
    for (const Stream& s : SourceOutputs()) {
        if (s.mediaName != "rig keepalive") continue;
        EXPECT_NE(s.device, kHandsetSource) << "a rig reader left on a microphone";
        EXPECT_NE(s.device, kBuiltinSource) << "a rig reader left on a microphone";
        if (s.device == SinkMonitor(GetParam())) ++onTheMonitor;
    }
    // Zero would mean the reader was not restored, two that a second one was added beside it.
    EXPECT_EQ(onTheMonitor, 1);
}

INSTANTIATE_TEST_SUITE_P(Sinks, RigSinkBack, ::testing::Values(kHandsetSink, kBuiltinSink),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(
                                 info.param == std::string(kHandsetSink) ? "handset" : "builtin");
                         });
}  // namespace
