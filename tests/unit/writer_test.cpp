/*
 * Exercises the audio file writer end to end and judges its output from outside. Synthetic tones
 * go in as interleaved 16-bit PCM, in the order create, choose container, add stream, write,
 * release. The finished file is then read by separate ffprobe and ffmpeg processes, whose answers
 * are compared with what was handed in. Table-driven suites cover containers, sample rates, frame
 * sizes and byte counts. Later tests interrupt a recording by copying it, killing its process,
 * filling a tmpfs or removing its folder, and require that what is left on disk still plays.
 * Shared helpers build the tones, run the tools and measure power and duration.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "media/media_file.h"
#include "record/audio_file_writer.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Both tones lie below 4000 Hz, half of the lowest rate used in the tables (8000), so every
// recording can carry them. A tone above that limit would alias and the power checks would look at
// the wrong frequency.
constexpr double kLeftHz = 1000.0;
constexpr double kRightHz = 600.0;

using tvtest::TempDir;

// Frees the whole record when the pointer leaves its scope. Tests that read the file back call
// MediaFileRelease first, because the deleter would finish the file only after the checks had run.
// Releasing before freeing is fine, as a second release does nothing.
struct WriterDeleter {
    void operator()(MediaFile* w) const { WriterFree(w); }
};
using WriterPtr = std::unique_ptr<MediaFile, WriterDeleter>;

// Channel 0 carries 1000 Hz, channel 1 600 Hz, so a swapped or mangled interleave shows.
std::vector<int16_t> Tone(int rate, int channels, size_t frames) {
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double hz = c == 0 ? kLeftHz : kRightHz;
            // The phase comes from the frame index, so the tone runs on without a jump wherever
            // the buffer is later cut into writes. The peak of 12000 stays well inside the int16_t
            // range. At 16000 Hz the 1000 Hz tone repeats every 16 frames, and frame 4 sits at the
            // peak.
            pcm[i * channels + c] =
                static_cast<int16_t>(12000.0 * std::sin(2.0 * kPi * hz * double(i) / rate));
        }
    }
    return pcm;
}

// Hands PCM to the writer in uneven chunks, handing the unconsumed rest in again.
void WriteAll(MediaFile* w, const std::vector<int16_t>& pcm, uint32_t chunkBytes) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    size_t total = pcm.size() * 2, at = 0;
    while (at < total) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunkBytes, total - at));
        // The writer returns the number of bytes it did not take, so the position moves on by the
        // difference. With a 4096-byte frame and 1000-byte chunks, the fifth write takes 96 bytes
        // and returns 904, and the next chunk starts at byte 4096.
        int rest = WriterWritePcm(w, bytes + at, n);
        // A fatal assertion needs a function returning void and leaves only this helper. The
        // calling test carries on, and its own checks run on whatever was written.
        ASSERT_GE(rest, 0);
        at += n - static_cast<uint32_t>(rest);
    }
}

std::string Run(const std::vector<std::string>& argv) {
    // Only standard output is kept, since callers parse it as key=value lines or take it as raw
    // samples. A message mixed into it would shift every sample after it.
    return tvtest::RunProcess(argv, 60000, tvtest::ProcessOutput::StdoutOnly).output;
}

// ffprobe's view of a file: codec_name, sample_rate, channels, format_name, duration.
std::map<std::string, std::string> Probe(const std::string& path) {
    // The output options drop the section wrappers, so stream and format entries arrive as one
    // flat list of key=value lines. When ffprobe cannot read the file the map comes back without
    // those keys, and a caller's operator[] then yields an empty string, which the tests use as
    // the sign of an unreadable file.
    std::istringstream lines(
        Run({"ffprobe", "-v", "error", "-show_entries",
             "stream=codec_name,sample_rate,channels:format=format_name,duration", "-of",
             "default=nw=1", path}));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// The file decoded to interleaved 16-bit PCM.
std::vector<int16_t> Decode(const std::string& path) {
    std::string raw =
        Run({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    // The result counts single values, not frames, so callers divide by the channel count before
    // turning it into seconds. An odd trailing byte is dropped by the division, and the copy is
    // skipped for empty output.
    std::vector<int16_t> pcm(raw.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

// Measures the strength of one frequency in one channel with the Goertzel recurrence, stepping
// through the interleaved buffer by the channel count. The result is not normalised for length, so
// it only makes sense compared with another frequency over the same samples. An empty buffer gives
// 0 for every frequency, and the callers' strict "greater than ten times" checks then fail, as
// they should.
double Power(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double hz) {
    double k = 2.0 * std::cos(2.0 * kPi * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = channel; i < pcm.size(); i += channels) {
        double s0 = pcm[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Runs the two set-up steps in the order they need: the container is chosen first, and adding the
// stream then opens the file. The checks here are non-fatal because the function returns a value,
// so a half-built record can come back. Callers therefore assert on the pointer and on
// formatContext before using either.
WriterPtr SetUpWriter(const std::string& path, int rate, int channels) {
    WriterPtr w(WriterCreate());
    EXPECT_TRUE(w);
    if (!w) return w;
    EXPECT_EQ(WriterOpenFormat(w.get(), path.c_str()), 1);
    EXPECT_EQ(WriterAddAudioStream(w.get(), rate, channels), 1);
    return w;
}

// ---- Containers -----------------------------------------------------------------------------

struct FormatCase {
    const char* extension;
    int rate;
    int channels;
    const char* codec;   // the container's default audio codec
    const char* format;  // ffprobe's format_name
    bool notice;         // the fallback notice on standard output
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.extension << " " << c.rate << " Hz x" << c.channels;
}

class WriterFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WriterFormat, WritesAFileOfTheDefaultCodecHoldingAllThePcm) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(std::string("take1") + c.extension);
    // Not a whole number of frames: only the part-filled last frame may be missing.
    const size_t frames = size_t(c.rate) * 13 / 10 + 37;

    // The capture surrounds the set-up alone, because that is where the fallback notice is
    // printed. It is ended before the first fatal assertion, since GoogleTest allows one standard
    // output capture at a time and one left open would break the next test that starts its own.
    testing::internal::CaptureStdout();
    WriterPtr w = SetUpWriter(path, c.rate, c.channels);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(w && w->formatContext);
    EXPECT_EQ(out,
              c.notice ? "Could not deduce output format from file extension: using mp3.\n" : "");
    const double frameSeconds = double(w->frameSize) / c.rate;
    // Chunks of 1000 bytes do not divide a PCM frame of 4096, so writes straddle frame boundaries
    // and the hand-back of unconsumed bytes is exercised along with the encoding.
    WriteAll(w.get(), Tone(c.rate, c.channels, frames), 1000);
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);

    auto probe = Probe(path);
    EXPECT_EQ(probe["codec_name"], c.codec);
    EXPECT_EQ(probe["format_name"], c.format);
    EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(probe["channels"], std::to_string(c.channels));
    // This has to be fatal, because std::stod throws on an empty string.
    ASSERT_FALSE(probe["duration"].empty());
    EXPECT_GT(std::stod(probe["duration"]), 0.0);

    // The decoded length honours the encoder's delay and padding, which ffprobe's estimate of an
    // MP3's duration at telephone rates does not.
    std::vector<int16_t> pcm = Decode(path);
    const double decoded = double(pcm.size()) / c.channels / c.rate;
    // One writer frame of tolerance covers the dropped tail. For WAV at 16000 Hz mono, 20837
    // frames go in, which is ten whole frames of 2048 plus 357. Those 357 are not written, a loss
    // of 0.022 s against a tolerance of 0.128 s.
    EXPECT_NEAR(decoded, double(frames) / c.rate, frameSeconds) << "frame " << frameSeconds << " s";
    for (int ch = 0; ch < c.channels; ++ch) {
        // Channel 0 must be dominated by 1000 Hz and channel 1 by 600 Hz, so swapping the channels
        // would turn the ratio round and fail both. In a mono file only the first half of the
        // check applies.
        double want = ch == 0 ? kLeftHz : kRightHz, other = ch == 0 ? kRightHz : kLeftHz;
        EXPECT_GT(Power(pcm, c.channels, ch, c.rate, want),
                  10.0 * Power(pcm, c.channels, ch, c.rate, other))
            << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterFormat,
                         ::testing::Values(FormatCase{".wav", 16000, 1, "pcm_s16le", "wav", false},
                                           FormatCase{".wav", 44100, 2, "pcm_s16le", "wav", false},
                                           FormatCase{".mp3", 16000, 1, "mp3", "mp3", false},
                                           FormatCase{".mp3", 8000, 1, "mp3", "mp3", false},
                                           FormatCase{".mp3", 44100, 2, "mp3", "mp3", false},
                                           FormatCase{".flac", 44100, 2, "flac", "flac", false},
                                           FormatCase{".ogg", 16000, 1, "vorbis", "ogg", false},
                                           FormatCase{".m4a", 44100, 2, "aac",
                                                      "mov,mp4,m4a,3gp,3g2,mj2", false},
                                           FormatCase{".xyz", 8000, 1, "mp3", "mp3", true}));

// ---- Every rate in every container ------------------------------------------------------------

// A container whose encoder takes only some rates records at the nearest of them; a rate not
// listed is recorded as it is.
struct RateContainer {
    const char* extension;
    std::map<int, int> recordedAt;
    int decodedAt = 0;          // a decoder that has a rate of its own
    bool keepsChannels = true;  // false: a joint stereo that leaves no channel its own tone
};

void PrintTo(const RateContainer& c, std::ostream* os) {
    *os << c.extension;
}

// Each pair reads as requested rate, then recorded rate. For .spx, 11025 is 3025 away from 8000
// but 4975 away from 16000, so it is recorded at 8000. The suite below combines each row with
// seven rates and two channel counts, so a new row adds 14 tests.
const RateContainer kRateContainers[] = {
    {".wav", {}},
    {".mp3", {}},
    {".flac", {}},
    {".ogg", {}},  // Vorbis: below 64000 bit/s at low rates in mono
    {".oga", {}},
    {".mka", {}},
    {".opus", {{11025, 12000}, {22050, 24000}, {32000, 24000}, {44100, 48000}}, 48000},
    {".webm", {{11025, 12000}, {22050, 24000}, {32000, 24000}, {44100, 48000}}, 48000},
    {".m4a", {}},
    {".aac", {}},
    {".ac3", {{8000, 32000}, {11025, 32000}, {16000, 32000}, {22050, 32000}}},
    {".mp2", {{8000, 16000}, {11025, 16000}}},
    {".spx", {{11025, 8000}, {22050, 16000}, {44100, 32000}, {48000, 32000}}, 0, false},
    {".wma", {}},
    {".aiff", {}},
    {".au", {}},
    {".caf", {}},
    {".w64", {}},
    {".wv", {}},  // frames of several seconds
    {".tta", {}},
};

class WriterRates
    : public ::testing::TestWithParam<std::tuple<RateContainer, int /*rate*/, int /*channels*/>> {};

TEST_P(WriterRates, RecordsAtTheRateOrTheNearestTheCodecTakes) {
    const auto& [c, rate, channels] = GetParam();
    const auto mapped = c.recordedAt.find(rate);
    const int fileRate = mapped == c.recordedAt.end() ? rate : mapped->second;
    TempDir dir;
    const std::string path = dir.File(std::string("rate") + c.extension);

    // A changed rate must pass silently. The caller learns of it through WriterSampleRate, which
    // reports the rate in the file and not the rate of the PCM handed in.
    testing::internal::CaptureStderr();
    WriterPtr w = SetUpWriter(path, rate, channels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(w && w->formatContext && w->formatContext->pb);
    EXPECT_EQ(WriterSampleRate(w.get()), fileRate);
    // At least 0.8 s, but no less than two writer frames, so a codec with very long frames still
    // gets something whole to write. At 8000 Hz this is 6400 frames, of which a mono WAV takes
    // three frames of 2048, or 6144.
    const size_t frames = std::max<size_t>(size_t(rate) * 8 / 10, w->frameSize * 2);
    // The recorder reads one writer frame at a time, at its own rate.
    const std::vector<int16_t> tone = Tone(rate, channels, frames);
    // Counts int16_t values across all channels. A stereo frame of 1024 is 2048 values and so 4096
    // bytes. A write of exactly that size must return 0, with nothing left to hand in again.
    const size_t frameValues = size_t(w->frameSize) * channels;
    size_t written = 0;
    for (; written + frameValues <= tone.size(); written += frameValues) {
        ASSERT_EQ(WriterWritePcm(w.get(), &tone[written], uint32_t(frameValues * 2)), 0);
    }
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);

    // The file may be recorded at one rate and decoded at another. Opus asked for 22050 Hz is
    // recorded at 24000, yet ffprobe and ffmpeg both present it at 48000, so the length and the
    // tone checks must use 48000.
    const int decodedRate = c.decodedAt ? c.decodedAt : fileRate;
    auto probe = Probe(path);
    EXPECT_EQ(probe["sample_rate"], std::to_string(decodedRate));
    EXPECT_EQ(probe["channels"], std::to_string(channels));
    const std::vector<int16_t> pcm = Decode(path);
    const double decoded = double(pcm.size()) / channels / decodedRate;
    // Uses the requested rate, because the PCM is handed in at that rate whatever the file ends up
    // with. It counts what was really written, not the whole tone, since the loop leaves out a
    // part-filled last frame.
    const double want = double(written) / channels / rate;
    // An encoder frame, or what the rate conversion holds back, may be missing or padded.
    EXPECT_NEAR(decoded, want, double(w->frameSize) / rate + 0.03);
    for (int ch = 0; ch < channels; ++ch) {
        const double hz = ch == 0 ? kLeftHz : kRightHz, other = ch == 0 ? kRightHz : kLeftHz;
        // A reference that no channel contains lets the first check hold even where joint stereo
        // blends both tones into each channel. The stricter comparison with the other channel's
        // tone is made only for stereo files that keep the channels apart.
        const double absent = 1400.0;  // in no channel
        const double power = Power(pcm, channels, ch, decodedRate, hz);
        EXPECT_GT(power, 10.0 * Power(pcm, channels, ch, decodedRate, absent)) << "channel " << ch;
        if (c.keepsChannels && channels == 2) {
            EXPECT_GT(power, 10.0 * Power(pcm, channels, ch, decodedRate, other))
                << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterRates,
                         ::testing::Combine(::testing::ValuesIn(kRateContainers),
                                            ::testing::Values(8000, 11025, 16000, 22050, 32000,
                                                              44100, 48000),
                                            ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<WriterRates::ParamType>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the leading dot of the extension is skipped. The result
                             // reads like mp3_8000_mono, and rate and channel count keep the names
                             // unique.
                             return std::string(std::get<0>(info.param).extension + 1) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    (std::get<2>(info.param) == 1 ? "mono" : "stereo");
                         });

// ---- Frame size ------------------------------------------------------------------------------

struct FrameCase {
    const char* extension;
    int rate;
    int channels;
    uint32_t frameSize;  // 0: whatever the encoder fixes
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.extension << " " << c.rate << " Hz x" << c.channels;
}

class WriterFrameSize : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WriterFrameSize, FollowsTheEncoderOrThePcmRule) {
    const FrameCase& c = GetParam();
    TempDir dir;
    WriterPtr w = SetUpWriter(dir.File(std::string("f") + c.extension), c.rate, c.channels);
    ASSERT_TRUE(w && w->codecContext);
    uint32_t want = c.frameSize ? c.frameSize : uint32_t(w->codecContext->frame_size);
    // Guards the cases that take their expectation from the encoder. A codec that fixes no frame
    // size reports 0, and comparing the writer's frame size with that alone would prove nothing.
    EXPECT_GT(want, 1u);
    EXPECT_EQ(w->frameSize, want);
    // The buffer holds the incoming 16-bit samples, not the encoded ones, hence the factor 2 for
    // every codec. A mono .ul frame of 4096 samples needs 8192 bytes here although it takes up
    // 4096 in the file.
    EXPECT_EQ(w->bufferSize, int32_t(want) * c.channels * 2);
    EXPECT_EQ(w->sampleCount, 0u);
}

// The PCM rows all come to 4096 encoded bytes per frame: 2048 samples of 2 bytes in mono, 1024 by
// 2 channels by 2 bytes in stereo, and 4096 or 2048 samples of one byte for mu-law. The rows with
// 0 take the encoder's own size.
INSTANTIATE_TEST_SUITE_P(Rule, WriterFrameSize,
                         ::testing::Values(FrameCase{".wav", 16000, 1, 2048},  // 16-bit PCM
                                           FrameCase{".wav", 16000, 2, 1024},
                                           FrameCase{".au", 8000, 1, 2048},  // s16be
                                           FrameCase{".ul", 8000, 1, 4096},  // 8-bit mu-law
                                           FrameCase{".ul", 8000, 2, 2048},
                                           FrameCase{".mp3", 16000, 1, 0},  // fixed by MP3
                                           FrameCase{".mp3", 44100, 2, 0},
                                           FrameCase{".m4a", 16000, 1, 0}));

// ---- Appending PCM ---------------------------------------------------------------------------

struct AppendCase {
    const char* name;
    std::vector<uint32_t> writes;  // byte counts handed in, in order, from one running tone
    // What each write must return, in step with the list of writes: the number of bytes not
    // consumed. Both lists need the same length, because the test indexes them together.
    std::vector<int> results;
    size_t samplesInFile;  // a mono 16-bit frame is 2048 samples (4096 bytes)
};

void PrintTo(const AppendCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(WriterAppend, CountsBytesAndWritesOnlyWholeFrames) {
    const AppendCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("append.wav");
    WriterPtr w = SetUpWriter(path, 16000, 1);
    // Every count in the table is worked out for a frame of 2048 samples, so with another frame
    // size the expectations would mean nothing and the test stops here.
    ASSERT_TRUE(w && w->frameSize == 2048);
    std::vector<int16_t> tone = Tone(16000, 1, 16000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    size_t at = 0;  // the bytes consumed so far, counted as the writer counts them
    for (size_t i = 0; i < c.writes.size(); ++i) {
        int rest = WriterWritePcm(w.get(), bytes + at, c.writes[i]);
        EXPECT_EQ(rest, c.results[i]) << "write " << i;
        // A failed write returns a negative value, which must not push the position past the bytes
        // handed in. After 1001 bytes the next line steps back to 1000, the last whole sample, and
        // the following write starts there.
        at += c.writes[i] - std::max(rest, 0);
        at -= at % 2;  // an odd byte is overwritten by the next append
    }
    MediaFileRelease(w.get(), up_direction::input);
    std::vector<int16_t> pcm = Decode(path);
    ASSERT_EQ(pcm.size(), c.samplesInFile);
    // WAV stores the samples unchanged, so they can be compared one by one, which also shows that
    // bytes handed in again were neither repeated nor skipped. The assertion is fatal so that one
    // shift does not report thousands of differences.
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], tone[i]) << "sample " << i;
}

// In excessHandedInAgain, 5000 bytes fill the first frame and return 904. Those 904 are handed in
// again and wait in the buffer, and 3192 more complete the second frame, giving 4096 samples. In
// twoFramesAtOnceTakesOne a single call never takes more than one frame, so half of the 8192 bytes
// come back.
INSTANTIATE_TEST_SUITE_P(
    Counts, WriterAppend,
    ::testing::Values(AppendCase{"short", {1000}, {0}, 0},
                      AppendCase{"shortThenRest", {1000, 3096}, {0, 0}, 2048},
                      AppendCase{"exact", {4096}, {0}, 2048},
                      AppendCase{"excess", {5000}, {904}, 2048},
                      AppendCase{"excessHandedInAgain", {5000, 904, 3192}, {904, 0, 0}, 4096},
                      AppendCase{"twoFramesAtOnceTakesOne", {8192}, {4096}, 2048},
                      AppendCase{"oddShortCountsOneByteFewer", {1001, 3097}, {0, 1}, 2048}));

// ---- Release ---------------------------------------------------------------------------------

TEST(WriterRelease, TwiceReleasesOnceAndAClosedRecordIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.File("twice.wav");
    WriterPtr w = SetUpWriter(path, 16000, 1);
    ASSERT_TRUE(w);
    WriteAll(w.get(), Tone(16000, 1, 4096), 4096);

    // With the flag cleared, release reports success and touches nothing. It is set back
    // afterwards, since the real release below would otherwise be skipped as well and the file
    // would stay unfinished.
    w->isOpen = 0;
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    EXPECT_NE(w->formatContext, nullptr) << "a record that is not open is not released";
    w->isOpen = 1;

    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    EXPECT_EQ(w->formatContext, nullptr);
    EXPECT_EQ(w->outputStream, nullptr);
    EXPECT_EQ(w->sampleBuffer, nullptr);
    // The record's pointers are already null here, and another release must still return 1. The
    // decode that follows shows the finished file still holds both 2048-sample frames.
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    EXPECT_EQ(Decode(path).size(), 4096u);
    EXPECT_EQ(MediaFileRelease(nullptr, up_direction::input), 1);
}

TEST(WriterRelease, AnUnusedRecordAndOneWithOnlyAContainerFreeCleanly) {
    WriterFree(WriterCreate());
    WriterPtr w(WriterCreate());
    ASSERT_TRUE(w);
    // A new record starts in the writing direction and counts as open, so release will act on it
    // even before a container is chosen.
    EXPECT_EQ(w->direction, up_direction::input);
    EXPECT_EQ(w->isOpen, 1);
    EXPECT_TRUE(MediaLibraryRegistered());
    TempDir dir;
    EXPECT_EQ(WriterOpenFormat(w.get(), dir.File("never.wav").c_str()), 1);
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    // Choosing a container does not touch the disk. The file appears when the stream is added, so
    // a record released before that step leaves nothing behind.
    EXPECT_FALSE(fs::exists(dir.File("never.wav")));
}

// ---- Set-up failures and refusals -------------------------------------------------------------

TEST(WriterSetUp, AMissingFolderFailsWithTheMessageAndLeavesNoFile) {
    TempDir dir;
    const std::string path = dir.File("missing/take.wav");
    WriterPtr w(WriterCreate());
    ASSERT_TRUE(w);
    // The container is picked from the name alone, so a path in a folder that does not exist
    // passes this step and fails at the next one.
    ASSERT_EQ(WriterOpenFormat(w.get(), path.c_str()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriterAddAudioStream(w.get(), 16000, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open '" + path + "'\n");
    // After the failed open the container stays in place without an I/O context. Both writing and
    // releasing have to cope with that half-built state: the write returns -1, and the release
    // stays silent.
    ASSERT_NE(w->formatContext, nullptr);
    EXPECT_EQ(w->formatContext->pb, nullptr);
    EXPECT_EQ(WriterWritePcm(w.get(), Tone(16000, 1, 2048).data(), 4096), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

struct BadStreamCase {
    const char* name;
    int rate;
    int channels;
};

void PrintTo(const BadStreamCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterBadStream : public ::testing::TestWithParam<BadStreamCase> {};

TEST_P(WriterBadStream, FailsSilentlyAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir.File("bad.mp3");
    WriterPtr w(WriterCreate());
    ASSERT_TRUE(w);
    ASSERT_EQ(WriterOpenFormat(w.get(), path.c_str()), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriterAddAudioStream(w.get(), GetParam().rate, GetParam().channels), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(w->outputStream, nullptr);
    // Bad numbers are refused before a stream is added to the container, and without a message. An
    // encoder's refusal, tested further down, comes later: there the stream already exists and an
    // error is printed.
    EXPECT_EQ(w->formatContext->nb_streams, 0u);
    MediaFileRelease(w.get(), up_direction::input);
    EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Arguments, WriterBadStream,
                         ::testing::Values(BadStreamCase{"zeroRate", 0, 1},
                                           BadStreamCase{"negativeRate", -16000, 1},
                                           BadStreamCase{"zeroChannels", 16000, 0},
                                           BadStreamCase{"negativeChannels", 16000, -2}));

TEST(WriterSetUp, AnEncoderThatRefusesTheParametersReportsIt) {
    TempDir dir;
    const std::string path = dir.File("odd.mp3");
    WriterPtr w(WriterCreate());
    ASSERT_TRUE(w);
    ASSERT_EQ(WriterOpenFormat(w.get(), path.c_str()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriterAddAudioStream(w.get(), 16000, 3), 0);  // no MP3 has three channels
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not open codec\n");
    EXPECT_NE(w->outputStream, nullptr);
    MediaFileRelease(w.get(), up_direction::input);
    EXPECT_FALSE(fs::exists(path));
}

TEST(WriterSetUp, RefusesNullRecordsReadersAndStepsOutOfOrder) {
    int16_t pcm[8] = {};
    EXPECT_EQ(WriterOpenFormat(nullptr, "x.wav"), 0);
    EXPECT_EQ(WriterAddAudioStream(nullptr, 16000, 1), 0);
    EXPECT_EQ(WriterWritePcm(nullptr, pcm, sizeof pcm), -1);

    WriterPtr reader(WriterCreate());
    ASSERT_TRUE(reader);
    reader->direction = up_direction::output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriterAddAudioStream(reader.get(), 16000, 1), 0);
    EXPECT_EQ(WriterWritePcm(reader.get(), pcm, sizeof pcm), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The direction is put back so that the deleter gets the record in the state in which it was
    // created.
    reader->direction = up_direction::input;

    WriterPtr fresh(WriterCreate());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(WriterAddAudioStream(fresh.get(), 16000, 1), 0) << "no container chosen yet";
    EXPECT_EQ(WriterWritePcm(fresh.get(), pcm, sizeof pcm), -1) << "not set up";
    EXPECT_EQ(WriterOpenFormat(fresh.get(), nullptr), 0);
}

// ---- Write failure on a full file system ---------------------------------------------------

// A folder on a tmpfs of the given size (a mount option such as "size=16k"), to fill.
template <class Base>
class OnSmallTmpfs : public Base {
  protected:
    // Only the pointer is stored, so the option string must outlive the fixture. String literals,
    // passed directly or held in a case table, do.
    explicit OnSmallTmpfs(const char* size) : size_(size) {}
    void SetUp() override {
        // Mounting needs privileges the test run may lack, in which case the test is skipped
        // instead of failed. TearDown still runs after a skip, and the flag keeps it from
        // unmounting something that was not mounted.
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size_) != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here";
        }
        mounted_ = true;
    }
    void TearDown() override {
        // The lazy unmount succeeds even if a file on it is still open. TearDown runs before the
        // fixture's members are destroyed, so the mount is gone by the time dir_ is.
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    TempDir dir_;

  private:
    const char* size_;
    bool mounted_ = false;
};

class WriterFullDisk : public OnSmallTmpfs<::testing::Test> {
  protected:
    WriterFullDisk() : OnSmallTmpfs("size=16k") {}
};

TEST_F(WriterFullDisk, AFailedPacketWriteIsReportedAndTheWriterStaysUsable) {
    WriterPtr w = SetUpWriter(dir_.File("full.wav"), 16000, 1);
    ASSERT_TRUE(w && w->formatContext);
    std::vector<int16_t> frame = Tone(16000, 1, 2048);
    testing::internal::CaptureStderr();
    int result = 0, writes = 0;
    // Ends at the first result other than 0. Sixteen KiB hold four frames of 4096 bytes at most,
    // but buffering may delay the failure, so the loop leaves ample room at 100 frames.
    for (; writes < 100 && result == 0; ++writes) {
        result = WriterWritePcm(w.get(), frame.data(), 4096);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1) << "100 frames (400 KiB) fit on a 16 KiB file system";
    EXPECT_EQ(err, "Error while writing audio frame\n");
    EXPECT_LT(writes, 100);
    // The frame that failed is dropped instead of kept for another try, so the next append starts
    // on an empty buffer. The 100 bytes below therefore fit and return 0.
    EXPECT_EQ(w->sampleCount, 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriterWritePcm(w.get(), frame.data(), 100), 0) << "a short append still works";
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    EXPECT_EQ(w->formatContext, nullptr);
}

// ---- What stays on disk when a recording is cut short ---------------------------------------

struct DiskCase {
    const char* extension;
    int rate;
    int channels;
    const char* disk = "size=24k";  // the full disk's size
};

void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.extension << " " << c.rate << " Hz x" << c.channels;
}

// Every container of the rate table but two that still need their ending: a TTA file does not
// read without it, a WMA file has no duration.
const DiskCase kDiskCases[] = {
    {".mp3", 16000, 1},
    {".mka", 16000, 1},
    {".m4a", 16000, 1},
    {".ogg", 16000, 1},
    {".flac", 44100, 2},
    {".wav", 16000, 1},
    {".wav", 44100, 2},
    {".oga", 16000, 1},
    {".opus", 16000, 1},
    {".webm", 48000, 2},
    {".aac", 16000, 1},
    {".ac3", 48000, 2},
    {".mp2", 16000, 1},
    {".spx", 16000, 1},
    {".au", 16000, 1},
    {".caf", 16000, 1},
    {".aiff", 16000, 1},
    {".w64", 16000, 1},
    // Blocks of half a second or more, so a disk that holds several.
    {".wv", 44100, 2, "size=1m"},
};

// What the decoder says of a file: nothing for a clean one.
std::string DecodeErrors(const std::string& path) {
    // Unlike Run, this does not restrict the output to standard output, because ffmpeg prints its
    // errors on standard error. The null format decodes everything and discards the samples, so
    // whatever text comes back is a complaint.
    return tvtest::RunProcess({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, 60000)
        .output;
}

// The duration the container reports, or -1 when it reports none.
double ReportedSeconds(const std::string& path) {
    const std::string d = Probe(path)["duration"];
    // "N/A" has to be caught before std::stod, which would throw on it. The -1 cannot come within
    // 0.1 of a real decoded length, so a file without a duration fails the callers' comparison.
    return d.empty() || d == "N/A" ? -1 : std::stod(d);
}

// Seconds of audio the file decodes to, or -1 when no decoder reads it.
double DecodedSeconds(const std::string& path, int rate, int channels) {
    auto probe = Probe(path);
    if (probe["codec_name"].empty()) return -1;
    // Opus decodes at a rate of its own.
    if (probe["codec_name"] == "opus") rate = 48000;
    // The rate must be the one the samples were decoded at. An Opus file recorded at 16000 Hz
    // decodes to 48000 samples a second, and dividing by 16000 would report three times its
    // length.
    return double(Decode(path).size()) / channels / rate;
}

// The RIFF and data sizes of a WAV file, and where its data starts; false when it has none.
struct WavSizes {
    uint32_t riff = 0;
    uint32_t data = 0;
    uint64_t dataStart = 0;
};

// Walks the chunks after the 12-byte RIFF header until it meets the data chunk. Sizes are copied
// in the machine's own byte order, which fits the little-endian format on a little-endian host.
// They are returned as written in the header and not checked against the file, which is left to
// the caller.
bool ReadWavSizes(const std::string& path, WavSizes* out) {
    std::ifstream in(path, std::ios::binary);
    char head[12];
    if (!in.read(head, 12) || std::memcmp(head, "RIFF", 4) != 0) return false;
    std::memcpy(&out->riff, head + 4, 4);
    char chunk[8];
    while (in.read(chunk, 8)) {
        uint32_t size = 0;
        std::memcpy(&size, chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            out->data = size;
            out->dataStart = static_cast<uint64_t>(in.tellg());
            return true;
        }
        // RIFF pads chunks to an even length without counting the pad byte, so a chunk of size 3
        // is followed by the next one 4 bytes on. Without the extra byte the walk would lose its
        // place.
        in.seekg(size + (size & 1), std::ios::cur);
    }
    return false;
}

// A WAV file's sizes agree with each other and with the file, and its data ends on a frame.
void ExpectConsistentWav(const std::string& path, int channels, WavSizes* sizes) {
    // A fatal failure ends this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test before they use sizes that were not read.
    ASSERT_TRUE(ReadWavSizes(path, sizes));
    EXPECT_EQ(sizes->data % (2 * channels), 0u) << "a partial last frame";
    // The RIFF size leaves out its own 8-byte chunk header. With data starting at byte 44 and 4096
    // bytes long, it must read 4132. The file itself may be longer, since an interrupted flush can
    // leave audio that the sizes do not yet count.
    EXPECT_EQ(sizes->riff, sizes->dataStart + sizes->data - 8);
    EXPECT_LE(sizes->dataStart + sizes->data, fs::file_size(path));
}

class WriterCutShort : public ::testing::TestWithParam<DiskCase> {};

TEST_P(WriterCutShort, AFileCopiedMidRecordingPlaysUpToTheLastSecond) {
    const DiskCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(std::string("cut") + c.extension);
    const std::string copy = dir.File(std::string("copy") + c.extension);
    WriterPtr w = SetUpWriter(path, c.rate, c.channels);
    ASSERT_TRUE(w && w->formatContext);
    // What a crash leaves: the file as it is on disk while the recording runs.
    const double written = 3.5;
    WriteAll(w.get(), Tone(c.rate, c.channels, size_t(written * c.rate)), 4096);
    fs::copy_file(path, copy);
    const double decoded = DecodedSeconds(copy, c.rate, c.channels);
    // A 16000 Hz mono WAV takes 27 whole frames of 2048 from 3.5 s. With a flush every 8 frames,
    // 24 of them are on disk at the copy, which is 3.07 s and above the limit of 2.0.
    EXPECT_GT(decoded, written - 1.5) << "more than a second lost";
    EXPECT_LE(decoded, written);
    EXPECT_EQ(DecodeErrors(copy), "");
    EXPECT_NEAR(ReportedSeconds(copy), decoded, 0.1) << "the duration the file reports";
    if (std::string(c.extension) == ".wav") {
        WavSizes sizes;
        ASSERT_NO_FATAL_FAILURE(ExpectConsistentWav(copy, c.channels, &sizes));
        EXPECT_NEAR(double(sizes.data) / (2 * c.channels) / c.rate, decoded, 1e-6);
    }
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    // Once released, the file must also hold what was still buffered at the time of the copy. The
    // tolerance covers the part-filled last frame and the encoder's own padding.
    EXPECT_NEAR(DecodedSeconds(path, c.rate, c.channels), written, 0.2) << "the finished file";
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterCutShort, ::testing::ValuesIn(kDiskCases));

class WriterKilled : public ::testing::TestWithParam<DiskCase> {};

TEST_P(WriterKilled, TheFileOfAProcessKilledMidRecordingDecodesCleanlyWithItsDuration) {
    const DiskCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(std::string("killed") + c.extension);
    // The pipe carries one byte from the child once enough audio has been written, so the kill
    // comes at a known point of the recording and not after a guessed delay.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Records 3.5 s, says so, and goes on writing (the last second unflushed) until killed.
        close(ready[0]);
        MediaFile* w = WriterCreate();
        if (!w || WriterOpenFormat(w, path.c_str()) != 1 ||
            WriterAddAudioStream(w, c.rate, c.channels) != 1) {
            // _exit leaves without running exit handlers or flushing the stdio buffers copied from
            // the parent, so the child neither repeats test output nor cleans up what the parent
            // still uses. The codes tell set-up (1), pipe (2) and write (3) failures apart.
            _exit(1);
        }
        const std::vector<int16_t> tone = Tone(c.rate, c.channels, size_t(c.rate) * 4);
        const size_t frameValues = size_t(w->frameSize) * c.channels;
        bool told = false;
        for (size_t at = 0;; at += frameValues) {
            if (at + frameValues > tone.size()) {
                // Reached when the tone runs out. Where frames are so long that the 3.5 s mark
                // below was not met, the parent is told here instead, so it does not wait for
                // good. The pause then keeps the process alive with its file unfinished until the
                // signal arrives.
                if (!told && write(ready[1], "x", 1) != 1) _exit(2);
                told = true;
                pause();
            }
            if (WriterWritePcm(w, &tone[at], uint32_t(frameValues * 2)) != 0) _exit(3);
            // The position counts values across channels, so the mark is scaled by the channel
            // count: 56000 for 16000 Hz mono, 308700 for 44100 Hz stereo.
            if (!told && at >= size_t(c.rate) * 7 / 2 * c.channels) {
                if (write(ready[1], "x", 1) != 1) _exit(2);
                told = true;
            }
        }
    }
    // The parent must close its own copy of the write end. If the child exits early, the read then
    // meets end of file and returns 0; with this copy open it would block for ever.
    close(ready[1]);
    char got = 0;
    const bool recorded = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    // The child is killed and reaped before the result is asserted, so a failing test leaves no
    // process behind. If the child had already exited by itself, waitpid still delivers its exit
    // code for the message.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(recorded) << "the recording process failed: " << WEXITSTATUS(status);

    const double decoded = DecodedSeconds(path, c.rate, c.channels);
    EXPECT_GT(decoded, 2.0) << "more than a second and a half lost";
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_NEAR(ReportedSeconds(path), decoded, 0.1) << "the duration the file reports";
}

// All but Sony Wave64: FFmpeg's reader refuses a file with bytes after its data chunk, and a
// process killed between a flush's audio and the sizes that follow it leaves some.
std::vector<DiskCase> KilledCases() {
    std::vector<DiskCase> cases;
    for (const DiskCase& c : kDiskCases)
        if (std::string(c.extension) != ".w64") cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterKilled, ::testing::ValuesIn(KilledCases()));

TEST(WriterCutShort, AWavFileCarriesItsSizesFromTheHeaderOnAndAfterEachSecond) {
    TempDir dir;
    const std::string path = dir.File("sizes.wav");
    WriterPtr w = SetUpWriter(path, 16000, 1);
    ASSERT_TRUE(w && w->formatContext);
    WavSizes sizes;
    ASSERT_TRUE(ReadWavSizes(path, &sizes)) << "the header is on disk at once";
    EXPECT_EQ(sizes.data, 0u);
    EXPECT_EQ(sizes.riff, sizes.dataStart - 8);
    // 2048-sample frames: the flush comes with the frame that completes a second (8 frames).
    std::vector<int16_t> tone = Tone(16000, 1, 2048 * 16);
    for (int frame = 0; frame < 16; ++frame) {
        ASSERT_EQ(WriterWritePcm(w.get(), tone.data() + frame * 2048, 4096), 0);
        ASSERT_TRUE(ReadWavSizes(path, &sizes));
        // Integer division rounds down to whole groups of 8 frames. After frame index 6 the
        // expected size is still 0, after index 7 it is 32768, and it stays there until index 15
        // brings 65536.
        const uint32_t flushed = (frame + 1) / 8 * 8 * 4096;
        EXPECT_EQ(sizes.data, flushed) << "after frame " << frame;
        EXPECT_EQ(sizes.riff, sizes.dataStart + sizes.data - 8) << "after frame " << frame;
    }
    MediaFileRelease(w.get(), up_direction::input);
    ASSERT_TRUE(ReadWavSizes(path, &sizes));
    EXPECT_EQ(sizes.data, 16u * 4096);
    // After release the RIFF size covers the file to its last byte, so nothing may follow the data
    // chunk.
    EXPECT_EQ(sizes.riff + 8u, fs::file_size(path));
}

// A 24 KiB file system that fills within seconds of audio.
class WriterDiskFills : public OnSmallTmpfs<::testing::TestWithParam<DiskCase>> {
  protected:
    // GetParam is static and its value is set before the fixture is constructed, so it can already
    // be used here to choose the size of the mount.
    WriterDiskFills() : OnSmallTmpfs(GetParam().disk) {}
};

TEST_P(WriterDiskFills, TheFirstFailedWriteIsReportedAndWhatFitStaysPlayable) {
    const DiskCase& c = GetParam();
    const std::string path = dir_.File(std::string("full") + c.extension);
    WriterPtr w = SetUpWriter(path, c.rate, c.channels);
    ASSERT_TRUE(w && w->formatContext);
    std::vector<int16_t> tone = Tone(c.rate, c.channels, size_t(c.rate) * 60);
    const size_t frameValues = size_t(w->frameSize) * c.channels;
    testing::internal::CaptureStderr();
    int result = 0;
    size_t at = 0;
    for (; at + frameValues <= tone.size() && result == 0; at += frameValues) {
        result = WriterWritePcm(w.get(), tone.data() + at, uint32_t(frameValues * 2));
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, -1) << "a minute of audio fits in 24 KiB";
    EXPECT_EQ(err, "Error while writing audio frame\n");
    // The loop's increment runs once more after the failing write, so the position lies just past
    // the frame that failed. This is therefore the upper bound for what can be decoded.
    const double failedAt = double(at) / c.channels / c.rate;
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);

    const double decoded = DecodedSeconds(path, c.rate, c.channels);
    EXPECT_GT(decoded, 0.1) << "nothing playable is left";
    EXPECT_LE(decoded, failedAt);
    // Written at least once a second: the failure shows within about a second of audio (two,
    // counting what the I/O layer still held) after the last byte that fit.
    EXPECT_LT(failedAt - decoded, 2.5) << "failed at " << failedAt << " s";
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_NEAR(ReportedSeconds(path), decoded, 0.1) << "the duration the file reports";
    if (std::string(c.extension) == ".wav") {
        WavSizes sizes;
        ASSERT_NO_FATAL_FAILURE(ExpectConsistentWav(path, c.channels, &sizes));
        EXPECT_GT(sizes.data, 0u) << "the frames that fit are not counted";
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterDiskFills, ::testing::ValuesIn(kDiskCases));

// A disk that fills anywhere in a short recording, its ending included: room for the recording
// from a few pages to more than it needs.
class WriterDiskFillsLate : public OnSmallTmpfs<::testing::TestWithParam<DiskCase>> {
  protected:
    WriterDiskFillsLate() : OnSmallTmpfs("size=256k") {}
};

TEST_P(WriterDiskFillsLate, WhereverTheDiskFillsTheFileDecodesCleanlyWithItsDuration) {
    const DiskCase& c = GetParam();
    const std::vector<int16_t> tone = Tone(c.rate, c.channels, size_t(c.rate) * 3 / 2);
    // Free space runs from 8 KiB to 88 KiB in steps of 16 KiB: the filler takes 248 KiB of the 256
    // KiB in the first round and 168 KiB in the last. Each round starts by removing the previous
    // recording, which would otherwise use up the space.
    for (int pages = 2; pages <= 22; pages += 4) {
        SCOPED_TRACE("room for " + std::to_string(pages) + " pages");
        const std::string filler = dir_.File("filler"),
                          path = dir_.File("late" + std::string(c.extension));
        fs::remove(path);
        {
            // The inner braces close the stream, so the filler really occupies its space before
            // the writer opens its file.
            std::ofstream out(filler, std::ios::binary | std::ios::trunc);
            out << std::string(size_t(256 - pages * 4) * 1024, 'x');
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The set-up is written out here because SetUpWriter would record a failure when the
        // header does not fit, which is an accepted outcome in this test.
        WriterPtr w(WriterCreate());
        ASSERT_TRUE(w);
        const bool setUp = WriterOpenFormat(w.get(), path.c_str()) == 1 &&
                           WriterAddAudioStream(w.get(), c.rate, c.channels) == 1;
        // The output position right after set-up is the length of the header. It is compared
        // further down with the size of a file that does not decode, to tell a bare header from
        // lost audio.
        const uintmax_t header = setUp ? uintmax_t(avio_tell(w->formatContext->pb)) : 0;
        if (setUp) {
            const size_t frameValues = size_t(w->frameSize) * c.channels;
            for (size_t at = 0; at + frameValues <= tone.size(); at += frameValues) {
                if (WriterWritePcm(w.get(), &tone[at], uint32_t(frameValues * 2)) < 0) break;
            }
        }
        // The writer has to finish while the disk is still full, so this comes before the filler
        // is removed. In the other order the file's ending would get room that a full disk does
        // not give.
        w.reset();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        fs::remove(filler);
        if (!setUp || !fs::exists(path)) continue;  // not even the header fitted
        const double decoded = DecodedSeconds(path, c.rate, c.channels);
        // Covers both -1 for a file no decoder reads and 0 for one without samples. Either is
        // accepted only if the file is no longer than its header.
        if (decoded <= 0) {
            EXPECT_LE(fs::file_size(path), header) << "a file with audio in it does not read";
            continue;
        }
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_NEAR(ReportedSeconds(path), decoded, 0.1) << "the duration the file reports";
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterDiskFillsLate, ::testing::ValuesIn(kDiskCases));

TEST(WriterFolderRemoved, TheRecordingFailsWithinASecond) {
    TempDir dir;
    const std::string folder = dir.File("takes");
    ASSERT_TRUE(fs::create_directory(folder));
    WriterPtr w = SetUpWriter(folder + "/gone.mp3", 16000, 1);
    ASSERT_TRUE(w && w->formatContext);
    std::vector<int16_t> tone = Tone(16000, 1, 16000 * 4);
    const size_t frame = w->frameSize;
    size_t at = 0;
    // Records at least half a second before the folder disappears, stopping at the first frame
    // boundary at or past 8000 samples, so the writer is in the middle of a working recording.
    for (; at < 8000; at += frame) ASSERT_EQ(WriterWritePcm(w.get(), &tone[at], frame * 2), 0);
    fs::remove_all(folder);
    testing::internal::CaptureStderr();
    int result = 0;
    const size_t removedAt = at;
    for (; at + frame <= tone.size() && result == 0; at += frame) {
        result = WriterWritePcm(w.get(), &tone[at], uint32_t(frame * 2));
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Removing an open file does not make writes to it fail on a POSIX system, so write errors
    // alone would not end this recording. The writer has to notice that the file can no longer be
    // reached.
    EXPECT_EQ(result, -1) << "a recording nobody can reach went on";
    EXPECT_EQ(err, "Error while writing audio frame\n");
    EXPECT_LE(double(at - removedAt) / 16000, 1.2);
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
}

// ---- Only regular files are targets ----------------------------------------------------------

struct TargetCase {
    const char* name;
    enum Kind { Fifo, Device, Folder, Socket, LinkToDevice } kind;
    const char* device;  // for Device and LinkToDevice
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(WriterTarget, AnythingButARegularFileIsRefusedWithoutBlocking) {
    const TargetCase& c = GetParam();
    TempDir dir;
    // The container follows the extension, so the odd targets are reached through links or
    // made under a name with one.
    std::string path = dir.File("target.wav");
    int socketFd = -1;
    switch (c.kind) {
        case TargetCase::Fifo:
            // Opening a FIFO for writing blocks until a reader appears, and there is none here.
            // This is the case for which the set-up below runs on its own thread with a time
            // limit.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case TargetCase::Device:
        case TargetCase::LinkToDevice:
            fs::create_symlink(c.device, path);
            break;
        case TargetCase::Folder:
            ASSERT_TRUE(fs::create_directory(path));
            break;
        case TargetCase::Socket: {
            socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(socketFd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The strict comparison leaves room for the terminating zero, which makes the copy on
            // the next line fit.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, path.c_str());
            ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            break;
        }
    }
    WriterPtr w(WriterCreate());
    ASSERT_TRUE(w);
    ASSERT_EQ(WriterOpenFormat(w.get(), path.c_str()), 1);
    testing::internal::CaptureStderr();
    // The launch policy has to be async: a deferred call would not start until it was waited for,
    // and wait_for would report it as deferred instead of measuring anything.
    auto setUp =
        std::async(std::launch::async, [&] { return WriterAddAudioStream(w.get(), 16000, 1); });
    if (setUp.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the blocked open go (a reader on the FIFO) so the test can end.
        int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        // A future from std::async waits in its destructor, so leaving the test with the thread
        // still stuck would hang it. The reader opened above lets the thread finish first.
        setUp.wait();
        if (unblock >= 0) close(unblock);
        testing::internal::GetCapturedStderr();
        FAIL() << "the set-up blocked on " << c.name;
    }
    EXPECT_EQ(setUp.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open '" + path + "'\n");
    EXPECT_EQ(w->formatContext->pb, nullptr);
    EXPECT_EQ(MediaFileRelease(w.get(), up_direction::input), 1);
    if (socketFd >= 0) close(socketFd);
    if (c.kind == TargetCase::Folder) {
        EXPECT_TRUE(fs::is_directory(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriterTarget,
    ::testing::Values(TargetCase{"fifo", TargetCase::Fifo, nullptr},
                      TargetCase{"devZero", TargetCase::Device, "/dev/zero"},
                      TargetCase{"devUrandom", TargetCase::Device, "/dev/urandom"},
                      TargetCase{"devFull", TargetCase::Device, "/dev/full"},
                      TargetCase{"devNull", TargetCase::LinkToDevice, "/dev/null"},
                      TargetCase{"folder", TargetCase::Folder, nullptr},
                      TargetCase{"socket", TargetCase::Socket, nullptr}));

TEST(WriterTarget, AnExistingFileALinkToOneAndAProtocolLikeNameAreFiles) {
    TempDir dir;
    const std::string existing = dir.File("old.wav");
    // The old file is longer than the new recording of 8192 bytes of audio plus its header, so
    // leftovers from a missing truncation would remain in it. The temporary stream closes at the
    // end of the statement, so the content is on disk before the writer opens the path.
    std::ofstream(existing) << std::string(100000, 'x');
    const std::string real = dir.File("real.wav"), link = dir.File("link.wav");
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    for (const std::string& path : {existing, link}) {
        WriterPtr w = SetUpWriter(path, 16000, 1);
        ASSERT_TRUE(w && w->formatContext && w->formatContext->pb) << path;
        WriteAll(w.get(), Tone(16000, 1, 4096), 4096);
        MediaFileRelease(w.get(), up_direction::input);
        EXPECT_EQ(Decode(path).size(), 4096u) << path;
    }
    // The recording must go through the link into its target, not replace the link with a new
    // file.
    EXPECT_TRUE(fs::is_symlink(link));

    // A name that reads as a protocol ("pipe:1" would be standard output) is still a file name.
    const fs::path before = fs::current_path();
    // The name has to be passed without a folder in front, or it would not begin like a protocol,
    // so the process changes its working directory for this part. Any audio sent to standard
    // output would show up in the capture.
    fs::current_path(dir.path());
    testing::internal::CaptureStdout();
    WriterPtr w = SetUpWriter("pipe:1.wav", 16000, 1);
    ASSERT_TRUE(w && w->formatContext);
    WriteAll(w.get(), Tone(16000, 1, 2048), 4096);
    MediaFileRelease(w.get(), up_direction::input);
    std::string out = testing::internal::GetCapturedStdout();
    fs::current_path(before);
    EXPECT_EQ(out, "");
    // Read back by its full path, so that ffmpeg sees a file name as well and not a protocol.
    EXPECT_EQ(Decode(dir.File("pipe:1.wav")).size(), 2048u);
}

}  // namespace
