// Device selection on the audio rig: the real PortAudio device list, the PulseAudio endpoint
// services and the handset rule moving the rig server's defaults; what a playback or a recording
// on the chosen device reaches is checked on the server.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_library.h"
#include "devices/endpoint_catalogue.h"
#include "faults_support.h"
#include "port/endpoints.h"
#include "port/text.h"
#include "port/wave.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/temp_dir.h"
#include "tonvela.h"

namespace {
using tvtest::kBuiltinDevice;
using tvtest::kBuiltinSink;
using tvtest::kBuiltinSinkDescription;
using tvtest::kBuiltinSource;
using tvtest::kBuiltinSourceDescription;
using tvtest::kDecoySink;
using tvtest::kDecoySource;
using tvtest::kHandsetDevice;
using tvtest::kHandsetSink;
using tvtest::kHandsetSinkDescription;
using tvtest::kHandsetSource;
using tvtest::kHandsetSourceDescription;
using tvtest::SinkMonitor;
using Clock = std::chrono::steady_clock;
// Used both to make the played tone and to measure the recorded one.
constexpr double kPi = 3.14159265358979323846;
// The PulseAudio recorder, the PortAudio streams and the Goertzel filter all take their rate from
// here, so a millisecond is 48 frames in each of them. Change it only here, or the measured
// frequencies shift.
constexpr int kRate = 48000;

// ---- The rig server, seen through its own command-line client --------------------------------

// A command line's standard output without its final line feeds: words split at spaces, no shell.
std::string RunCommand(const std::string& command) {
    // Splitting at whitespace means no quoting: an argument cannot hold a space, which is why
    // device descriptions set through here are written with underscores, such as Extra_sink.
    std::istringstream words(command);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(word);
    // The exit status is not looked at. A command that prints nothing gives an empty string, and
    // that is how callers notice a module that did not load.
    std::string output = tvtest::RunProcess(argv, 10000, tvtest::ProcessOutput::StdoutOnly).output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Asks the server afresh on each call, so the answer does not depend on what the module under test
// believes.
std::string DefaultSink() {
    return RunCommand("pactl get-default-sink");
}
std::string DefaultSource() {
    return RunCommand("pactl get-default-source");
}
// Neither command's result is checked, so a test that depends on the new defaults has to read them
// back. The sink and the source are set one after the other, not as one change.
void SetDefaults(const std::string& sink, const std::string& source) {
    RunCommand("pactl set-default-sink " + sink);
    RunCommand("pactl set-default-source " + source);
}

// "front-left: 19661 / 30% / ..." gives 19661.
long FirstVolume(const std::string& line) {
    // Starting 7 characters after "Volume:" begins skips that word's own colon. In "Volume:
    // front-left: 19661 / 30%" the next colon is the one behind the channel name, and strtol skips
    // the space and stops after 19661. Without a further colon the result is -1, which no real
    // volume equals.
    size_t colon = line.find(':', line.find("Volume:") + 7);
    return colon == std::string::npos ? -1 : std::strtol(line.c_str() + colon + 1, nullptr, 10);
}

// Volumes are raw server units, where 65536 is 100%. A volume still at -1 means the device was not
// listed; the mute flag has no such mark, so a missing device reads as unmuted.
struct DeviceState {
    long volume = -1;
    bool muted = false;
};

// A sink's or source's first channel volume and its mute, as pactl lists it.
DeviceState StateOf(const std::string& kind, const std::string& name) {
    // Takes pactl's plural words, "sinks" or "sources", unlike the set commands, which take the
    // singular.
    std::istringstream text(RunCommand("pactl list " + kind));
    std::string line;
    bool inside = false;
    DeviceState state;
    while (std::getline(text, line)) {
        // A Name line opens a device's block, and the flag holds until the next Name line. The
        // rest of the line is compared whole, so a sink's name does not match its monitor, which
        // has the same name with ".monitor" added.
        if (line.find("Name: ") != std::string::npos)
            inside = line.substr(line.find("Name: ") + 6) == name;
        if (!inside) continue;
        // Matching at position 0 with the leading tab takes the device's own property lines and
        // leaves out others that merely contain the word, such as "Base Volume:".
        if (line.find("\tMute: ") == 0) state.muted = line.find("yes") != std::string::npos;
        if (line.find("\tVolume: ") == 0) state.volume = FirstVolume(line);
    }
    return state;
}

// pactl shows a sink-input's sink as an index, so tests need this to compare it with a name. An
// unknown name gives an empty string, which equals no listed index.
std::string SinkIndex(const std::string& name) {
    std::istringstream text(RunCommand("pactl list short sinks"));
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string index, sink;
        // The short listing puts the index first and the name second; the remaining columns are
        // ignored.
        fields >> index >> sink;
        if (sink == name) return index;
    }
    return "";
}

// One playback stream as the server lists it, with the volume in the same raw units as
// DeviceState.
struct SinkInput {
    std::string sink;  // the sink's index
    long volume = -1;
    bool muted = false;
};

// This process's sink-inputs.
std::vector<SinkInput> OurSinkInputs() {
    // The process is named on the stream or, with PipeWire's own ALSA plugin, on its client.
    std::vector<std::string> ourIndices;
    // Builds the whole header line that pactl prints, so that a full comparison keeps stream 1
    // from matching stream 12.
    for (const tvtest::Stream& s : tvtest::SinkInputs())
        if (s.pid == getpid()) ourIndices.push_back("Sink Input #" + std::to_string(s.index));
    // This is a second query, made after the indices were gathered. A stream that ended in between
    // is missing from this text, and one that began in between is not in the index list; both are
    // left out.
    std::istringstream text(RunCommand("pactl list sink-inputs"));
    std::string line;
    std::vector<SinkInput> all, ours;
    // Runs parallel to the parsed entries: both grow at a header line, so index i means the same
    // stream in each.
    std::vector<bool> mine;
    while (std::getline(text, line)) {
        if (line.rfind("Sink Input #", 0) == 0) {
            all.emplace_back();
            mine.push_back(std::find(ourIndices.begin(), ourIndices.end(), line) !=
                           ourIndices.end());
        }
        // Lines before the first header belong to no stream, and taking back() of an empty vector
        // would be undefined.
        if (all.empty()) continue;
        if (line.find("\tSink: ") == 0) all.back().sink = line.substr(7);
        if (line.find("\tMute: ") == 0) all.back().muted = line.find("yes") != std::string::npos;
        if (line.find("\tVolume: ") == 0) all.back().volume = FirstVolume(line);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        if (mine[i]) ours.push_back(all[i]);
    }
    return ours;
}

// Records a sink's monitor (or any source) for `ms` and gives the signal's RMS, -1 on failure.
double RecordRms(const std::string& source, int ms) {
    // One channel of 32-bit floats lets the server do the conversion and mixing, and the bytes can
    // be read straight into a float vector.
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    int error = 0;
    // Small fragments: the server's default would deliver seconds at a time.
    const uint32_t fragment = kRate / 50 * sizeof(float);
    // Only the last field, the record fragment size, is set: 48000 / 50 = 960 samples of 4 bytes,
    // or 3840 bytes for 20 ms. The value -1 leaves the other fields to the server.
    pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), fragment};
    // The null server name makes the library use its default, which PULSE_SERVER sets, so this
    // records from the same server that pactl talks to.
    pa_simple* s = pa_simple_new(nullptr, "tonvela rig test", PA_STREAM_RECORD, source.c_str(),
                                 "listen", &sampleSpec, nullptr, &attr, &error);
    if (!s) return -1;
    // The cast comes first so that the product is computed in size_t. For 1200 ms it gives 57600
    // samples; ms must be above zero, since the mean below divides by this count.
    std::vector<float> samples(static_cast<size_t>(kRate) * ms / 1000);
    // Blocks until the whole buffer is full, so the call lasts about as long as the recording. The
    // connection is freed before the result is tested, so the failing path releases it too.
    int rc = pa_simple_read(s, samples.data(), samples.size() * sizeof(float), &error);
    pa_simple_free(s);
    if (rc < 0) return -1;
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    // A full recording of silence gives 0, which stays distinct from the -1 of a failed one.
    return std::sqrt(sum / samples.size());
}

// The strength of one frequency in a block (Goertzel).
double Strength(const std::vector<float>& x, double hz) {
    // The recurrence keeps just the last two states, s1 and s2, and their combination at the end
    // gives the magnitude at hz. Dividing by the block length makes the result independent of it:
    // a sine of amplitude A at that frequency gives about A / 2, so 0.1 reads as about 0.05.
    double w = 2 * kPi * hz / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / x.size();
}

// Looks only at whether the variable is set and does not contact the server, so a stale setting
// counts as running and shows up as failing tests instead of skipped ones.
bool RigRunning() {
    return std::getenv("PULSE_SERVER") != nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave just the helper.
#define REQUIRE_RIG()                                                         \
    if (!RigRunning())                                                        \
    GTEST_SKIP() << "the audio rig is not running: scripts/audio-rig start, " \
                    "then eval \"$(scripts/audio-rig env)\""

// ---- Streams on the module's chosen devices ----------------------------------------------

struct StreamCloser {
    // The note is dropped before the close. Once the stream is closed its address may be given to
    // a new stream, and a leftover note would then describe the wrong one. unique_ptr does not
    // call this for a null pointer.
    void operator()(PaStream* s) const {
        up_wave_forget_stream(s);
        Pa_CloseStream(s);
    }
};
using Stream = std::unique_ptr<PaStream, StreamCloser>;

// A stream on devices of the module's list, opened as the module opens its own.
Stream Open(PaDeviceIndex input, PaDeviceIndex output) {
    // paNoDevice on a side leaves that side out. Input is opened with one channel and output with
    // two, so callers must size their buffers for mono reads and interleaved stereo writes. A
    // failure at any step gives an empty Stream.
    up_wave_stream_side in, out;
    if (input != paNoDevice &&
        !up_wave_stream_side_of(input, up_direction::input, 1, paFloat32, &in))
        return Stream(nullptr);
    if (output != paNoDevice &&
        !up_wave_stream_side_of(output, up_direction::output, 2, paFloat32, &out))
        return Stream(nullptr);
    PaStream* s = nullptr;
    // With a null callback PortAudio opens the stream for blocking use, which the Pa_ReadStream
    // and Pa_WriteStream calls in these tests need.
    if (Pa_OpenStream(&s, input != paNoDevice ? &in.parameters : nullptr,
                      output != paNoDevice ? &out.parameters : nullptr, kRate, 1024, paNoFlag,
                      nullptr, nullptr) != paNoError) {
        return Stream(nullptr);
    }
    // Noted only after a successful open, with the device indexes the caller gave, so the stream
    // can be looked up later by its pointer. StreamCloser undoes it.
    up_wave_note_stream(s, input, output);
    return Stream(s);
}

// Plays a 440 Hz tone on the module's default output for `ms` while `sink`'s monitor is
// recorded. Gives the monitor's RMS and the sinks (indexes) that this process's sink-inputs sat
// on meanwhile.
struct Heard {
    // Stays at -1 when the recording failed, so a threshold check fails as it would for silence.
    double rms = -1;
    std::vector<std::string> sinks;
};

Heard PlayAndListen(const std::string& sink, int ms) {
    Heard heard;
    // The recording blocks, so it runs on its own thread. It lasts 600 ms longer than the tone to
    // cover the head start below and the time the stream takes to open. The thread writes into
    // heard by reference, so it must be joined before heard is returned.
    std::thread listener([&] { heard.rms = RecordRms(sink + ".monitor", ms + 600); });
    // Gives the recorder time to connect before the tone begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Stream s = Open(paNoDevice, AudioLibraryDefaultOutputDevice());
    EXPECT_TRUE(s) << "no output stream on device " << AudioLibraryDefaultOutputDevice();
    if (s && Pa_StartStream(s.get()) == paNoError) {
        std::vector<float> block(2 * 1024);
        // Counts frames across blocks, so the sine goes on without a jump in phase at each block's
        // start.
        long frame = 0;
        // The length is rounded up to whole blocks: 600 ms is 28800 frames, which takes 29 blocks
        // of 1024.
        for (int written = 0; written < kRate * ms / 1000; written += 1024) {
            for (int i = 0; i < 1024; ++i, ++frame) {
                block[2 * i] = block[2 * i + 1] =
                    float(0.5 * std::sin(2 * kPi * 440 * frame / kRate));
            }
            Pa_WriteStream(s.get(), block.data(), 1024);
            // Looks once, after the fifth block, when the stream has had time to appear on the
            // server. A tone too short to reach that block, about 85 ms or less, would leave the
            // list of sinks empty.
            if (written == 4 * 1024) {
                for (const SinkInput& in : OurSinkInputs()) heard.sinks.push_back(in.sink);
            }
        }
        Pa_StopStream(s.get());
    }
    // The stream is closed before the wait, so nothing of this process still plays while the
    // recorder finishes.
    s.reset();
    listener.join();
    return heard;
}

// Records the module's default input and tells which rig microphone it heard: 1000 (handset),
// 600 (built-in) or 0.
int RecordedTone() {
    Stream s = Open(AudioLibraryDefaultInputDevice(), paNoDevice);
    EXPECT_TRUE(s) << "no input stream on device " << AudioLibraryDefaultInputDevice();
    if (!s || Pa_StartStream(s.get()) != paNoError) return 0;
    // Half a second, 24000 samples, holds whole cycles of both microphone tones, 500 at 1000 Hz
    // and 300 at 600 Hz, so one tone adds almost nothing to the other's measured strength.
    std::vector<float> x(kRate / 2);
    for (size_t done = 0; done < x.size(); done += 1024) {
        // The last read is shorter: 23 blocks take 23552 samples and leave 448, and a full block
        // there would write past the vector's end.
        Pa_ReadStream(s.get(), x.data() + done, std::min<size_t>(1024, x.size() - done));
    }
    Pa_StopStream(s.get());
    double handset = Strength(x, 1000), builtin = Strength(x, 600);
    // Below this level neither tone counts as heard. It corresponds to a sine of amplitude of
    // about 0.02, so silence or faint noise gives 0 and not a random winner.
    if (std::max(handset, builtin) < 0.01) return 0;
    return handset > builtin ? 1000 : 600;
}

class RigDevices : public ::testing::Test {
  protected:
    // Skipping during SetUp keeps the test body from running, so the tests themselves need no
    // check for the rig.
    void SetUp() override { REQUIRE_RIG(); }
    // Also runs after a skipped SetUp, hence the check before pactl is used. The flags and the
    // server's defaults outlive a test, so both go back to the starting state: flags 0, 0, 1, 1
    // and the handset as default.
    void TearDown() override {
        AudioLibraryTerminate();
        PhoneSetCurInputDevice(0);
        PhoneSetCurOutputDevice(0);
        PhoneSetDefaultInputDevice(1);
        PhoneSetDefaultOutputDevice(1);
        if (RigRunning()) SetDefaults(kHandsetSink, kHandsetSource);
    }
};

// ---- The rule on the rig --------------------------------------------------------------------

struct ChoiceCase {
    // One row gives the state before a start, the state expected after it, and where sound must
    // then really arrive.
    const char* what;
    // The order is input before output in both pairs, and the rows rely on it because they are
    // initialised by position.
    int curInput, curOutput, defaultInput, defaultOutput;  // the four flags
    const char* sinkBefore;
    const char* sourceBefore;
    const char* sinkAfter;  // the server's defaults after one fresh start
    const char* sourceAfter;
    // These are searched for inside the entry's name, so a part of the full device description is
    // enough.
    const char* output;  // the library's default devices
    const char* input;
    const char* playsOn;  // the sink whose monitor hears the playback
    int hears;            // the tone a recording hears
};

// In these rows a current-device flag of 0 picks the handset and 1 the built-in device. The
// default flags act crosswise: the input flag governs the server's default sink and the output
// flag its default source. There 1 moves the default off the handset, 0 moves it to the handset,
// and 2 or -1 leaves it. For example, flags 0, 0, 0, 1 with built-in defaults change the sink but
// not the source.
const ChoiceCase kChoices[] = {
    {"initial flags, the handset the system default: defaults move, the handset plays", 0, 0, 1, 1,
     kHandsetSink, kHandsetSource, kBuiltinSink, kBuiltinSource, kHandsetDevice, kHandsetDevice,
     kHandsetSink, 1000},
    {"PhoneSetCurOutputDevice(1): the playback takes the built-in sink", 0, 1, 1, 1, kHandsetSink,
     kHandsetSource, kBuiltinSink, kBuiltinSource, kBuiltinDevice, kHandsetDevice, kBuiltinSink,
     1000},
    {"PhoneSetCurInputDevice(1): the recording takes the built-in microphone", 1, 0, 1, 1,
     kHandsetSink, kHandsetSource, kBuiltinSink, kBuiltinSource, kHandsetDevice, kBuiltinDevice,
     kHandsetSink, 600},
    {"PhoneSetDefaultInputDevice(0), the built-in sink the default: the handset sink becomes it", 0,
     0, 0, 1, kBuiltinSink, kBuiltinSource, kHandsetSink, kBuiltinSource, kHandsetDevice,
     kHandsetDevice, kHandsetSink, 1000},
    {"PhoneSetDefaultOutputDevice(0), the built-in source the default: the handset's becomes it", 0,
     0, 1, 0, kBuiltinSink, kBuiltinSource, kBuiltinSink, kHandsetSource, kHandsetDevice,
     kHandsetDevice, kHandsetSink, 1000},
    {"to the handset, but the other device for the library", 1, 1, 0, 0, kBuiltinSink,
     kBuiltinSource, kHandsetSink, kHandsetSource, kBuiltinDevice, kBuiltinDevice, kBuiltinSink,
     600},
    {"default endpoints left alone", 0, 0, 2, -1, kHandsetSink, kBuiltinSource, kHandsetSink,
     kBuiltinSource, kHandsetDevice, kHandsetDevice, kHandsetSink, 1000},
};

TEST_F(RigDevices, FreshStartChoosesDevicesAndMovesTheServerDefaults) {
    for (const ChoiceCase& t : kChoices) {
        SCOPED_TRACE(t.what);
        SetDefaults(t.sinkBefore, t.sourceBefore);
        // Makes sure the starting point took hold; otherwise a row that expects no move could pass
        // or fail for the wrong reason.
        ASSERT_EQ(DefaultSink(), t.sinkBefore);
        PhoneSetCurInputDevice(t.curInput);
        PhoneSetCurOutputDevice(t.curOutput);
        PhoneSetDefaultInputDevice(t.defaultInput);
        PhoneSetDefaultOutputDevice(t.defaultOutput);

        // The flags have to be set before this call, since the checks below look at what this one
        // start made of them.
        ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
        EXPECT_EQ(DefaultSink(), t.sinkAfter);
        EXPECT_EQ(DefaultSource(), t.sourceAfter);
        EXPECT_NE(tvfaults::EntryName(AudioLibraryDefaultOutputDevice()).find(t.output),
                  std::string::npos)
            << tvfaults::EntryName(AudioLibraryDefaultOutputDevice());
        EXPECT_NE(tvfaults::EntryName(AudioLibraryDefaultInputDevice()).find(t.input),
                  std::string::npos)
            << tvfaults::EntryName(AudioLibraryDefaultInputDevice());

        Heard heard = PlayAndListen(t.playsOn, 600);
        EXPECT_GT(heard.rms, 0.05) << "the playback did not reach " << t.playsOn;
        // Compares the whole list, so it requires exactly one sink-input of this process, on the
        // expected sink. A second stream elsewhere fails it even when the tone was heard.
        EXPECT_EQ(heard.sinks, std::vector<std::string>{SinkIndex(t.playsOn)});
        EXPECT_EQ(RecordedTone(), t.hears);
        // Ends the library within the loop so that the next row starts from a closed one, not from
        // this row's devices.
        AudioLibraryTerminate();
    }
}

TEST_F(RigDevices, TheNextFreshStartLeavesMovedDefaultsAlone) {
    // The flags are at their initial values here, so a start moves both defaults off the handset.
    SetDefaults(kHandsetSink, kHandsetSource);
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    ASSERT_EQ(DefaultSink(), kBuiltinSink);
    // The user picks the handset again; the next start (the idle poll's) moves it away again.
    SetDefaults(kHandsetSink, kBuiltinSource);
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    EXPECT_EQ(DefaultSource(), kBuiltinSource);
    // The defaults are already the built-in devices, so this third start has nothing to move and
    // must not swing them back.
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
}

// The server's devices as a desktop shows them, in its order; neither the decoy pcm named after
// the handset nor any other ALSA pcm is a device while the server runs.
TEST_F(RigDevices, DeviceListIsTheServersDevicesInItsOrder) {
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    EXPECT_STREQ(up_wave_list_kind(), "sound server");
    std::vector<up_wave_entry> entries;
    ASSERT_EQ(up_wave_host_devices(&entries), 0);
    std::vector<std::string> inputs, outputs;
    for (const up_wave_entry& e : entries) {
        SCOPED_TRACE(e.name);
        bool input = e.side == up_direction::input;
        // An entry has channels on one side only. Hardware with a microphone and a speaker
        // therefore appears as two entries, one in each direction.
        EXPECT_EQ(e.maxInputChannels > 0, input);
        EXPECT_EQ(e.maxOutputChannels > 0, !input);
        // The mapper's id and the name "default" must go together: an entry with one but not the
        // other fails.
        EXPECT_EQ(e.hostDeviceId == UP_WAVE_MAPPER, std::string(e.name) == "default");
        (input ? inputs : outputs).push_back(e.name);
    }
    // Together with the two ordered lists below, this checks that the list opens with an input and
    // closes with an output.
    EXPECT_EQ(entries.front().side, up_direction::input);
    EXPECT_EQ(entries.back().side, up_direction::output);
    EXPECT_EQ(inputs,
              (std::vector<std::string>{"default", kHandsetSourceDescription,
                                        kBuiltinSourceDescription, "Rig decoy microphone"}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"default", kHandsetSinkDescription,
                                                 kBuiltinSinkDescription, "Rig decoy"}));
    const char* names[2][3] = {
        {kHandsetSourceDescription, kBuiltinSourceDescription, "Rig decoy microphone"},
        {kHandsetSinkDescription, kBuiltinSinkDescription, "Rig decoy"}};
    for (up_direction side : {up_direction::input, up_direction::output}) {
        // The count leaves out the mapper: each side lists four entries, "default" and three
        // devices, but has wave ids 0 to 2.
        ASSERT_EQ(up_wave_device_count(side), 3);
        char name[UP_WAVE_NAME_CAPACITY];
        for (int32_t id = 0; id < 3; ++id) {
            ASSERT_EQ(up_wave_device_name(side, id, name), UP_WAVE_OK);
            // The comparison serves as the row index: false picks the input names, true the output
            // names.
            EXPECT_STREQ(name, names[side == up_direction::output][id]);
        }
        ASSERT_EQ(up_wave_device_name(side, UP_WAVE_MAPPER, name), UP_WAVE_OK);
        EXPECT_STREQ(name, "default");
        // Id 3 is one past the last. The buffer still holds "default" from the call before, so the
        // next check shows that a failure clears it.
        EXPECT_EQ(up_wave_device_name(side, 3, name), UP_WAVE_FAILED);
        EXPECT_STREQ(name, "");
    }
}

// PulseAudio's own command line, on a socket of a module loaded for it: the one way to rename a
// sink there (pactl cannot). False when it cannot be had (PipeWire has no such module).
bool PulseCommandLine(const std::string& command) {
    tvtest::TempDir folder("tonvela-cli");
    const std::string path = folder.File("cli");
    // pactl prints the new module's index, which is needed to unload it. Empty output means that
    // it was not loaded, and the connection is then not tried.
    const std::string module =
        RunCommand("pactl load-module module-cli-protocol-unix socket=" + path);
    bool done = false;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is held back, so the path stays terminated even if it
    // is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!module.empty() && fd >= 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The end of input ends the session ("exit" would end the server).
        const std::string text = command + "\n";
        // Closing just the sending half tells the server that no more commands follow, while its
        // replies can still be read.
        done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               shutdown(fd, SHUT_WR) == 0;
        char buffer[512];
        // Reads until the server closes the session, so the command has been dealt with before the
        // module is unloaded. The replies are thrown away: true means the command was sent, and
        // the caller must check its effect.
        while (done && read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (fd >= 0) close(fd);
    if (!module.empty()) RunCommand("pactl unload-module " + module);
    return done;
}

// A sink added, renamed or removed is in the list of the next start within a second or so.
TEST_F(RigDevices, DeviceListFollowsTheServer) {
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    AudioLibraryTerminate();
    // The device list is taken at a start, so each look is a full start and terminate. A failed
    // start counts as not listed.
    auto listed = [](const std::string& name) {
        bool found = false;
        if (AudioLibraryFreshStart() == paNoError) {
            std::vector<up_wave_entry> entries;
            up_wave_host_devices(&entries);
            for (const up_wave_entry& e : entries) found = found || e.name == name;
        }
        AudioLibraryTerminate();
        return found;
    };
    const std::string module = RunCommand(
        "pactl load-module module-null-sink sink_name=rig_extra rate=48000 channels=2 "
        "sink_properties=device.description=Extra_sink");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(tvfaults::WaitFor(1500, [&] { return listed("Extra_sink"); }));
    std::string name = "Extra_sink";
    const char* kind = std::getenv("TONVELA_RIG_SERVER");
    // With the variable unset the server is taken to be PulseAudio, so the rename is tried. On
    // PipeWire the name stays Extra_sink, and the removal check below uses whichever name is
    // current.
    if (!kind || std::string(kind) != "pipewire") {
        ASSERT_TRUE(
            PulseCommandLine("update-sink-proplist rig_extra device.description=Renamed_sink"));
        name = "Renamed_sink";
        EXPECT_TRUE(tvfaults::WaitFor(1500, [&] { return listed("Renamed_sink"); }));
        // A rename must replace the entry, not add a second one under the new name.
        EXPECT_FALSE(listed("Extra_sink"));
    }
    RunCommand("pactl unload-module " + module);
    EXPECT_TRUE(tvfaults::WaitFor(1500, [&] { return !listed(name); }));
}

TEST_F(RigDevices, StreamsNotedByTheirOpenerTellTheirDevices) {
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    PaDeviceIndex handset = AudioLibraryDefaultOutputDevice();
    PaDeviceIndex handsetMic = AudioLibraryDefaultInputDevice();
    ASSERT_EQ(tvfaults::EntryName(handset), kHandsetSinkDescription);
    ASSERT_EQ(tvfaults::EntryName(handsetMic), kHandsetSourceDescription);
    // The handset is first on both sides, so its wave id is 0. A side that the stream does not use
    // is expected to report UP_WAVE_MAPPER.
    const struct {
        const char* what;
        bool input, output;
        int32_t inputId, outputId;
    } cases[] = {
        {"playback", false, true, UP_WAVE_MAPPER, 0},
        {"recording", true, false, 0, UP_WAVE_MAPPER},
        {"full duplex", true, true, 0, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Stream s = Open(t.input ? handsetMic : paNoDevice, t.output ? handset : paNoDevice);
        ASSERT_TRUE(s);
        EXPECT_EQ(up_wave_stream_kind(s.get()), UP_WAVE_STREAM_LISTED);
        // No case expects 99, so a side that the call left unwritten would be caught.
        int32_t in = 99, out = 99;
        ASSERT_TRUE(up_wave_stream_devices(s.get(), &in, &out));
        EXPECT_EQ(in, t.inputId);
        EXPECT_EQ(out, t.outputId);
        // The address is kept just as a lookup key for after the close; the stream behind it is
        // gone by then.
        const void* raw = s.get();
        s.reset();  // forgets it
        EXPECT_EQ(up_wave_stream_kind(raw), UP_WAVE_STREAM_UNKNOWN);
        EXPECT_FALSE(up_wave_stream_devices(raw, &in, &out));
    }
    // On the mapper, a side has no wave id of its own.
    PaDeviceIndex mapper = paNoDevice;
    // The mapper is looked up by its wave id because its PortAudio index, which Open needs,
    // depends on the machine's list.
    std::vector<up_wave_entry> entries;
    ASSERT_EQ(up_wave_host_devices(&entries), 0);
    for (const up_wave_entry& e : entries) {
        if (e.side == up_direction::output && e.hostDeviceId == UP_WAVE_MAPPER)
            mapper = e.audioDevice;
    }
    ASSERT_NE(mapper, paNoDevice);
    Stream s = Open(paNoDevice, mapper);
    ASSERT_TRUE(s);
    int32_t in = 99, out = 99;
    ASSERT_TRUE(up_wave_stream_devices(s.get(), &in, &out));
    EXPECT_EQ(out, UP_WAVE_MAPPER);
}

// ---- The endpoint services over the rig server -------------------------------------------

std::string Narrow(const up_text16& text) {
    // Returns a visible marker when the conversion fails, so a comparison fails with a readable
    // message and not with an empty string.
    char out[UP_NARROW_CAPACITY];
    return up_text_to_narrow(text.c_str(), out) ? out : "(unconvertible)";
}

// Widens byte by byte, which is right for ASCII text such as the endpoint names used here but
// would break up multi-byte UTF-8 characters.
up_text16 Wide(const std::string& text) {
    return up_text16(text.begin(), text.end());
}

TEST_F(RigDevices, EndpointsAreTheSinksAndSourcesWithoutMonitors) {
    std::vector<up_endpoint_info> endpoints;
    ASSERT_EQ(up_endpoints().active_endpoints(&endpoints), 0);
    std::vector<std::string> seen;
    for (const up_endpoint_info& e : endpoints) {
        EXPECT_TRUE(e.hasFriendlyName);
        // The flow may be absent, so it is tested before it is read; "none" then makes the
        // comparison fail.
        const char* flow = !e.flow                           ? "none"
                           : *e.flow == up_direction::output ? "render"
                                                             : "capture";
        seen.push_back(Narrow(e.id) + "|" + flow + "|" + Narrow(e.friendlyName));
    }
    // Other tests reload the rig's microphones, which changes their order on the server.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = {
        std::string(kBuiltinSource) + "|capture|" + kBuiltinSourceDescription,
        std::string(kBuiltinSink) + "|render|" + kBuiltinSinkDescription,
        std::string(kHandsetSource) + "|capture|" + kHandsetSourceDescription,
        std::string(kHandsetSink) + "|render|" + kHandsetSinkDescription,
        std::string(kDecoySink) + "|render|Rig decoy",
        std::string(kDecoySource) + "|capture|Rig decoy microphone",
    };
    std::sort(expected.begin(), expected.end());
    // Comparing the full lists also catches extras: a monitor source would add a seventh line.
    EXPECT_EQ(seen, expected);
}

TEST_F(RigDevices, DefaultsAreReadAndSwitchedOnTheServer) {
    up_endpoint_services& services = up_endpoints();
    const struct {
        const char* sink;
        const char* source;
    } cases[] = {{kHandsetSink, kHandsetSource},
                 {kBuiltinSink, kHandsetSource},
                 {kHandsetSink, kBuiltinSource}};
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.sink) + " " + t.source);
        SetDefaults(t.sink, t.source);
        // pipewire-pulse takes a new default a moment after it has acknowledged it.
        up_text16 id;
        // Polls for up to 2000 ms and leaves the last id read in the shared variable, so when the
        // wait fails the check after it shows which endpoint was reported instead.
        auto reads = [&](up_direction flow, const char* expected) {
            return tvfaults::WaitFor(2000, [&] {
                return services.default_endpoint(flow, &id) == 0 && Narrow(id) == expected;
            });
        };
        EXPECT_TRUE(reads(up_direction::output, t.sink));
        EXPECT_EQ(Narrow(id), t.sink);
        EXPECT_TRUE(reads(up_direction::input, t.source));
        EXPECT_EQ(Narrow(id), t.source);
    }
    // The call takes no direction: the id alone decides whether the default sink or the default
    // source moves, and the other one must stay as it was.
    services.set_default_endpoint(Wide(kBuiltinSink).c_str());
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    services.set_default_endpoint(Wide(kHandsetSource).c_str());
    EXPECT_EQ(DefaultSource(), kHandsetSource);
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    // Neither an unknown id nor a monitor becomes a default.
    services.set_default_endpoint(u"no_such_sink");
    services.set_default_endpoint(Wide(SinkMonitor(kHandsetSink)).c_str());
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    EXPECT_EQ(DefaultSource(), kHandsetSource);
    EXPECT_EQ(services.open_endpoint(Wide(SinkMonitor(kHandsetSink)).c_str()), nullptr);
    EXPECT_EQ(services.open_endpoint(u"no_such_sink"), nullptr);
}

TEST_F(RigDevices, MasterVolumeAndMuteReachTheServer) {
    // The same steps run on a sink and a source, since pactl and the endpoint's flow treat them as
    // different kinds.
    for (const char* name : {kBuiltinSink, kBuiltinSource}) {
        SCOPED_TRACE(name);
        bool sink = std::string(name) == kBuiltinSink;
        std::string kind = sink ? "sinks" : "sources";
        std::string pactlKind = sink ? "sink" : "source";
        std::unique_ptr<up_endpoint> endpoint = up_endpoints().open_endpoint(Wide(name).c_str());
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->flow(), sink ? up_direction::output : up_direction::input);
        std::unique_ptr<up_volume_control> volume = endpoint->activate_volume();
        ASSERT_TRUE(volume);

        // 0.25 of 65536 is 16384, exactly, so the raw value can be compared without a tolerance.
        EXPECT_EQ(volume->set_level(0.25f), 0);
        EXPECT_EQ(StateOf(kind, name).volume, 16384);
        // A change made outside reaches the reads once the server has announced it, which
        // can come a moment after pactl's own acknowledgement.
        float level = -1;
        // An exact float comparison is fine here, because 32768 / 65536 = 0.5 and the upper limit
        // 1.0 have exact float values.
        auto levelReads = [&](float expected) {
            return tvfaults::WaitFor(
                2000, [&] { return volume->get_level(&level) == 0 && level == expected; });
        };
        RunCommand("pactl set-" + pactlKind + "-volume " + name + " 32768");
        EXPECT_TRUE(levelReads(0.5f));
        EXPECT_FLOAT_EQ(level, 0.5f);
        // The server accepts levels above 100%, but the module's scale ends at 1.0: 98304 / 65536
        // = 1.5 must read as 1.0.
        RunCommand("pactl set-" + pactlKind + "-volume " + name + " 98304");  // 150%
        EXPECT_TRUE(levelReads(1.0f));
        EXPECT_FLOAT_EQ(level, 1.0f);
        // Writes are limited as well: 7.0 must arrive as 65536, not as seven times full volume.
        EXPECT_EQ(volume->set_level(7.0f), 0);
        EXPECT_EQ(StateOf(kind, name).volume, 65536);

        int32_t muted = -1;
        // Any nonzero value is meant to mute, so 5 is written and must read back as 1.
        EXPECT_EQ(volume->set_mute(5), 0);
        EXPECT_TRUE(StateOf(kind, name).muted);
        EXPECT_EQ(volume->get_mute(&muted), 0);
        EXPECT_EQ(muted, 1);
        RunCommand("pactl set-" + pactlKind + "-mute " + name + " 0");
        EXPECT_TRUE(
            tvfaults::WaitFor(2000, [&] { return volume->get_mute(&muted) == 0 && muted == 0; }));
        EXPECT_EQ(muted, 0);
    }
}

// The module's session on a sink: what was set while nothing played is given to the next stream.
TEST_F(RigDevices, SessionLevelAndMuteHoldForTheProcessAcrossStreams) {
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    std::unique_ptr<up_endpoint> endpoint =
        up_endpoints().open_endpoint(Wide(kHandsetSink).c_str());
    ASSERT_TRUE(endpoint);
    std::unique_ptr<up_session_manager> sessions = endpoint->activate_sessions();
    ASSERT_TRUE(sessions);
    std::unique_ptr<up_volume_control> session = sessions->process_session();
    ASSERT_TRUE(session);
    // Guards the premise: with no stream on the server, the level and mute set below have nothing
    // there to act on yet.
    ASSERT_TRUE(OurSinkInputs().empty());

    ASSERT_EQ(session->set_level(0.3f), 0);
    ASSERT_EQ(session->set_mute(1), 0);
    float level = -1;
    int32_t muted = -1;
    EXPECT_EQ(session->get_level(&level), 0);
    EXPECT_FLOAT_EQ(level, 0.3f);
    EXPECT_EQ(session->get_mute(&muted), 0);
    EXPECT_EQ(muted, 1);

    PaDeviceIndex handset = AudioLibraryDefaultOutputDevice();
    ASSERT_EQ(tvfaults::EntryName(handset), kHandsetSinkDescription);
    // Round 0 shows that values set before any stream reach the first one. Round 1 opens a new
    // stream and shows that the 0.7 set during round 0 carries over to it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Stream s = Open(paNoDevice, handset);
        ASSERT_TRUE(s);
        ASSERT_EQ(Pa_StartStream(s.get()), paNoError);
        std::vector<float> silence(2 * 1024);
        std::vector<SinkInput> ours;
        long expected = round == 0 ? 19661 : 45875;  // 0.3 then 0.7 of 65536
        // Writing silence keeps the stream fed while the server is polled, because the session's
        // level may arrive a little after the stream appears. After five seconds the checks below
        // report what was last seen.
        for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
            Pa_WriteStream(s.get(), silence.data(), 1024);
            ours = OurSinkInputs();
            if (!ours.empty() && ours.front().volume == expected) break;
        }
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(ours.front().sink, SinkIndex(kHandsetSink));
        EXPECT_EQ(ours.front().volume, expected);
        EXPECT_TRUE(ours.front().muted);
        // Set while the stream lives: the live stream follows, and so will the next one.
        EXPECT_EQ(session->set_level(0.7f), 0);
        // Read at once, without polling, so set_level must have taken effect on the live stream by
        // the time it returns.
        EXPECT_EQ(OurSinkInputs().front().volume, 45875);
        EXPECT_EQ(session->get_level(&level), 0);
        // The level may come back through raw units: 0.7 of 65536 rounds to 45875, which is
        // 0.699997, so an exact comparison would be too strict.
        EXPECT_NEAR(level, 0.7f, 1e-4);
        Pa_StopStream(s.get());
    }
    // The endpoint's own volume is another control.
    EXPECT_EQ(StateOf("sinks", kHandsetSink).volume, 65536);
    // The level and mute hold for the whole process, so they are put back for streams that later
    // tests open.
    session->set_level(1.0f);
    session->set_mute(0);
}

// ---- Without a server ------------------------------------------------------------------------

// Each test runs in a process of its own, so the connection here is the process's first.
void ExpectEveryCallFails() {
    // PULSE_SERVER must point at the unusable server before this is called, because the first
    // service call here makes the connection.
    up_endpoint_services& services = up_endpoints();
    up_text16 id;
    std::vector<up_endpoint_info> endpoints;
    auto start = Clock::now();
    EXPECT_LT(services.default_endpoint(up_direction::output, &id), 0);
    EXPECT_TRUE(id.empty());
    EXPECT_LT(services.active_endpoints(&endpoints), 0);
    EXPECT_EQ(services.open_endpoint(Wide(kHandsetSink).c_str()), nullptr);
    EXPECT_EQ(services.open_default_endpoint(up_direction::input), nullptr);
    // Returns nothing to check, so what counts is that it comes back within the time limit, which
    // covers all five service calls together.
    services.set_default_endpoint(Wide(kHandsetSink).c_str());
    // A bound against hanging, not a speed target.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // The catalogue is built after the timed part. Failure must give a nonzero result and leave no
    // catalogue behind.
    EXPECT_NE(BuildEndpointCatalogue(), 0);
    EXPECT_EQ(CurrentEndpointCatalogue(), nullptr);
}

TEST(RigWithoutServer, MissingServerFailsEveryCall) {
    // The last argument replaces a value already set, so the test does not reach a running rig. It
    // is a plain TEST, so it also runs when there is no rig.
    setenv("PULSE_SERVER", "unix:/nonexistent/tonvela-no-server", 1);
    ExpectEveryCallFails();
}

// Without a server the list is ALSA's: its cards (this machine has none) after the mapper, and
// no other pcm.
TEST(RigWithoutServer, TheListIsAlsasCardsAndNoPcmNamedAfterTheHandset) {
    setenv("PULSE_SERVER", "unix:/nonexistent/tonvela-no-server", 1);
    // A missing sound server is no error for the library: the start succeeds and the list falls
    // back to ALSA.
    ASSERT_EQ(AudioLibraryFreshStart(), paNoError);
    EXPECT_STREQ(up_wave_list_kind(), "ALSA");
    std::vector<up_wave_entry> entries;
    ASSERT_EQ(up_wave_host_devices(&entries), 0);
    // An empty list passes too. On a machine with sound cards their entries would fail here.
    for (const up_wave_entry& e : entries) {
        EXPECT_STREQ(e.name, "default");
        EXPECT_EQ(e.hostDeviceId, UP_WAVE_MAPPER);
    }
    // There is no fixture to do this, so the test ends the library itself.
    AudioLibraryTerminate();
}

TEST(RigWithoutServer, ServerThatNeverAnswersFailsEveryCall) {
    // A socket that takes connections into its backlog and never says a word.
    tvtest::TempDir folder("tonvela-mute");
    std::string path = folder.File("native");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept follows. The kernel completes connections into the backlog, so a client connects
    // and then waits for an answer; eight places leave room for more than one attempt.
    ASSERT_EQ(listen(fd, 8), 0);
    // Set once the socket is listening, since an earlier attempt would be refused, which is the
    // missing-server case and not this one.
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    ExpectEveryCallFails();
    // Kept open until the calls are done: closing it sooner would end the waiting connections and
    // turn silence into a disconnect.
    close(fd);
}
}  // namespace
