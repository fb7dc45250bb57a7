/*
 * Opens sound files through the reader and compares facts, decoded bytes, seeking and refusals
 * with what ffprobe and ffmpeg report for the same file. A table row is resolved into a path and
 * its expected facts, then driven through open, info, decoding to the end, release and free. The
 * reader delivers packets into its own buffer, so a test must copy the bytes out before the next
 * decode call. Further tests cover a damaged packet, seeks made in the middle of decoding, and
 * calls on things that are not open readers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "playback/audio_file_reader.h"
#include "reader_fixtures.h"
#include "support/fixtures.h"
#include "support/signal.h"

namespace {
using fixtures::Make;
using fixtures::Tone;
using tvtest::FixtureKind;

// A row names a shared fixture (its facts come from the fixture list) or a special file of the
// reader's own with its facts written here.
struct ReaderCase {
    const char* name;
    FixtureKind kind;          // used when `special` is null
    std::string (*special)();  // the reader's own file
    // 1 for a file that opens, -1 for a refused one; this picks which half of the table test runs.
    int openResult;
    const char* message;               // what the open writes to standard error
    bool fillsBuffer = false;          // some packet decodes to more than the buffer holds
    int durationMs = -1;               // -1: ffprobe's duration, truncated to ms
    int sampleRate = 0, channels = 0;  // a special file's facts
    // Refused rows leave this and the other facts at 0, because the test returns before comparing
    // them.
    int formatCode = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReaderCase; without it a failing row would be printed as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

struct Expected {
    std::string path;
    int sampleRate, channels, formatCode;
    double toneHz;
};

// rfind with start 0 is a prefix test, so a planar name such as "s16p" gives the same code as
// "s16".
int CodeOfName(const std::string& format) {
    if (format.rfind("u8", 0) == 0) return SampleFormatU8;
    if (format.rfind("s16", 0) == 0) return SampleFormatS16;
    if (format.rfind("s32", 0) == 0) return SampleFormatS32;
    return SampleFormatFloat;  // flt, fltp, and what the reader turns into float
}

// For a special row, calling `special` also makes the file if it is not cached yet, and the tone
// is 440 Hz, the default of Tone. Such a row's `kind` is not looked at.
Expected Resolve(const ReaderCase& c) {
    if (c.special) return {c.special(), c.sampleRate, c.channels, c.formatCode, 440};
    const tvtest::FixtureInfo& f = tvtest::FixtureOf(c.kind);
    return {tvtest::FixturePath(c.kind), f.sampleRate, f.channels, CodeOfName(f.sampleFormat),
            f.toneHz};
}

// Names the raw ffmpeg output whose bytes can be compared one to one with the reader's. An
// unlisted code is taken as float, as in CodeOfName.
const char* RawFormat(int code) {
    switch (code) {
        case SampleFormatU8:
            return "u8";
        case SampleFormatS16:
            return "s16le";
        case SampleFormatS32:
            return "s32le";
        default:
            return "f32le";
    }
}

// The decoded bytes as float samples, for the tone check.
tvtest::Capture AsCapture(const std::string& bytes, int code, int rate, int channels) {
    tvtest::Capture c;
    c.rate = rate;
    c.channels = channels;
    size_t width = static_cast<size_t>(SampleFormatBytes(code));
    // Steps by whole samples; trailing bytes too few for a sample are left out instead of being
    // read past the end.
    for (size_t i = 0; i + width <= bytes.size(); i += width) {
        const char* p = bytes.data() + i;
        float v;
        if (code == SampleFormatU8) {
            // Unsigned 8-bit sound has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
            // about 0.992.
            v = (static_cast<unsigned char>(*p) - 128) / 128.0f;
        } else if (code == SampleFormatS16) {
            int16_t s;
            // Copied rather than cast, since a pointer into a char string is not guaranteed to be
            // aligned for wider types.
            std::memcpy(&s, p, 2);
            v = s / 32768.0f;
        } else if (code == SampleFormatS32) {
            int32_t s;
            std::memcpy(&s, p, 4);
            // Divided as double, which holds every 32-bit integer exactly; a float would already
            // round the sample before the division.
            v = static_cast<float>(s / 2147483648.0);
        } else {
            std::memcpy(&v, p, 4);
        }
        c.samples.push_back(v);
    }
    return c;
}

// One sample less than 8 s: 352799 / 44100 = 7.99998 s, which is 7999 ms when truncated but 8000
// when rounded.
std::string ShortOf8s() {
    return Tone("s16-short-8s.wav", "pcm_s16le", 44100, 2, 8, 440, "-af atrim=end_sample=352799");
}
std::string DoubleWav() {
    return Tone("f64.wav", "pcm_f64le", 22050, 1, 1);
}
// A full frame decodes to 65535 samples * 2 channels * 2 bytes = 262140 bytes, so one packet takes
// several decode calls to deliver.
std::string BigFlacFrames() {
    return Tone("big-frames.flac", "flac", 44100, 2, 4, 440, "-frame_size 65535");
}
// Matroska written in live mode carries no duration, so ffprobe has none to give either.
std::string NoDuration() {
    return Tone("no-duration.mka", "flac", 8000, 1, 1, 440, "-live 1");
}
std::string Missing() {
    return fixtures::Dir() + "/no-such-file.wav";
}
std::string EmptyPath() {
    return "";
}

constexpr const char* kOpenError = "open input file error\n";
const FixtureKind kNone = FixtureKind::Empty;  // placeholder kind of special rows

// Refusals come in two forms: a file that cannot be opened as sound at all writes kOpenError,
// while one that is recognised but has no audio stream or no decoder is refused silently.
const ReaderCase kCases[] = {
    {"WavU8Mono", FixtureKind::WavU8Mono8k, nullptr, 1, ""},
    {"WavS16Stereo", FixtureKind::WavS16Stereo44k, nullptr, 1, ""},
    {"WavS32Stereo", FixtureKind::WavS32Stereo48k, nullptr, 1, ""},
    {"WavFloatStereo", FixtureKind::WavFloatStereo48k, nullptr, 1, ""},
    {"Mp3WithCoverArt", FixtureKind::Mp3WithCover, nullptr, 1, ""},
    {"AacInMp4", FixtureKind::AacM4a, nullptr, 1, ""},
    {"VorbisInOgg", FixtureKind::VorbisOgg, nullptr, 1, ""},
    {"Opus", FixtureKind::Opus, nullptr, 1, ""},
    {"Flac", FixtureKind::Flac, nullptr, 1, ""},
    {"VideoStreamFirst", FixtureKind::VideoThenAudio, nullptr, 1, ""},
    {"TwoAudioStreamsLowerIndex", FixtureKind::TwoAudioStreams, nullptr, 1, ""},
    {"TruncatedMp3", FixtureKind::TruncatedMp3, nullptr, 1, ""},
    {"WavS16OneSampleShortOf8s", kNone, ShortOf8s, 1, "", false, 7999, 44100, 2, SampleFormatS16},
    {"WavDoubleBecomesFloat", kNone, DoubleWav, 1, "", false, 1000, 22050, 1, SampleFormatFloat},
    {"FlacPacketsLargerThanBuffer", kNone, BigFlacFrames, 1, "", true, 4000, 44100, 2,
     SampleFormatS16},
    {"NoContainerDuration", kNone, NoDuration, 1, "", false, 0, 8000, 1, SampleFormatS16},
    {"NoAudioStream", FixtureKind::NoAudio, nullptr, -1, ""},
    {"NoDecoder", kNone, fixtures::UnknownCodecWav, -1, ""},
    {"EmptyFile", FixtureKind::Empty, nullptr, -1, kOpenError},
    {"RandomBytes", FixtureKind::RandomBytes, nullptr, -1, kOpenError},
    {"MissingFile", kNone, Missing, -1, kOpenError},
    {"EmptyPath", kNone, EmptyPath, -1, kOpenError},
};

// Holds no state; every row becomes a test of its own, so a fatal failure in one does not stop the
// others.
class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, OpensDescribesAndDecodesLikeFfmpeg) {
    const ReaderCase& c = GetParam();
    Expected e = Resolve(c);
    // An empty path means that making the fixture failed, except for EmptyPath, where it is the
    // input under test.
    if (c.special != Missing && c.special != EmptyPath) {
        ASSERT_FALSE(e.path.empty()) << "fixture not made: " << c.name;
    }

    MediaFile* reader = nullptr;
    testing::internal::CaptureStderr();
    int opened = ReaderOpen(&reader, e.path.c_str());
    // The capture is ended before the first assertion, as an early return would leave standard
    // error redirected.
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, c.openResult);
    EXPECT_EQ(printed, c.message);
    // A refused open hands out an object too, so both outcomes have to end in ReaderFree.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->direction, up_direction::output);

    // -7 is a value none of the checks expect from the reader, so an output that was left
    // untouched can be told from one that was written.
    int32_t bitRate = -7, rate = -7, channels = -7, durationMs = -7, format = -7;
    if (opened != 1) {
        EXPECT_EQ(reader->formatContext, nullptr);
        EXPECT_EQ(reader->codecContext, nullptr);
        EXPECT_EQ(reader->buffer, nullptr);
        EXPECT_EQ(reader->bufferSize, 0);
        EXPECT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), -1);
        EXPECT_EQ(rate, -7);
        ReaderFree(reader);
        // ReaderFree also clears the caller's pointer.
        EXPECT_EQ(reader, nullptr);
        return;
    }

    ASSERT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), 1);
    EXPECT_EQ(rate, e.sampleRate);
    EXPECT_EQ(channels, e.channels);
    EXPECT_EQ(format, e.formatCode);
    // ffprobe gives -1 where the container has no duration; the reader then reports 0.
    long long cliMs = std::max(fixtures::CliDurationUs(e.path) / 1000, 0LL);
    // Rows with a fixed number are checked against it and against ffprobe. For the file just short
    // of 8 s, ffprobe's 7.999977 s becomes 7999977 us and then 7999 ms.
    if (c.durationMs >= 0) {
        EXPECT_EQ(durationMs, c.durationMs);
    }
    EXPECT_EQ(durationMs, cliMs) << "truncated, as ffprobe's duration";
    // The reader reports 32 bits, so a larger rate from ffprobe is capped for the comparison; a
    // rate ffprobe does not know counts as 0.
    EXPECT_EQ(bitRate, std::min<long long>(fixtures::CliBitRate(e.path), INT32_MAX));
    EXPECT_EQ(reader->bufferSize, kReaderBufferBytes);

    const int frameBytes = e.channels * SampleFormatBytes(e.formatCode);
    std::string decoded;
    bool sawFullBuffer = false;
    std::string problem;
    testing::internal::CaptureStderr();
    // Faults are noted in `problem`, which ends the loop, and asserted after the capture is
    // closed; an ASSERT in here would return with standard error still captured.
    for (int calls = 0; problem.empty(); ++calls) {
        uint8_t* data = nullptr;
        int32_t bytes = -1;
        int r = ReaderDecodePacket(reader, &data, &bytes);
        if (calls > 100000) problem = "decoding never ends";
        // Checked before the break, so the pointer must be the reader's buffer on the final call
        // as well.
        if (data != reader->buffer) problem = "data outside the buffer";
        if (r == 0 && bytes != 0) problem = "bytes at the end";
        if (r == 0) break;
        // A result of 1 with 0 bytes is accepted: a decoder may take a packet without giving
        // samples yet.
        if (r != 1 || bytes < 0 || bytes > kReaderBufferBytes) {
            problem = "result " + std::to_string(r) + " with " + std::to_string(bytes) + " bytes";
        } else if (bytes % frameBytes != 0) {
            problem = "a packet of partial frames";
        }
        // True once the free space left is smaller than one frame. With 4-byte frames that is any
        // size above kReaderBufferBytes - 4, so the buffer need not be a multiple of the frame
        // size.
        sawFullBuffer |= bytes > kReaderBufferBytes - frameBytes;
        if (bytes > 0)
            decoded.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(problem, "");
    EXPECT_EQ(sawFullBuffer, c.fillsBuffer);

    // The facts stay those the stream was opened with, also after decoding.
    ASSERT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), 1);
    EXPECT_EQ(rate, e.sampleRate);
    EXPECT_EQ(channels, e.channels);
    EXPECT_EQ(format, e.formatCode);

    std::string expected = fixtures::CliDecode(e.path, RawFormat(e.formatCode));
    // Empty output means the ffmpeg tool failed, and comparing with it would prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decoded.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both sound buffers.
    EXPECT_TRUE(decoded == expected) << "decoded samples differ from ffmpeg's";
    // The tone tells which stream was decoded.
    tvtest::Capture pcm = AsCapture(decoded, e.formatCode, e.sampleRate, e.channels);
    EXPECT_NEAR(tvtest::DominantHz(pcm.Mono(), e.sampleRate), e.toneHz, 3);

    uint8_t* data = nullptr;
    int32_t bytes = -1;
    EXPECT_EQ(ReaderDecodePacket(reader, &data, &bytes), 0) << "the end stays the end";
    EXPECT_EQ(bytes, 0);

    // Release empties the object but does not free it: it can still be inspected and then needs
    // ReaderFree.
    EXPECT_EQ(MediaFileRelease(reader, up_direction::output), 1);
    EXPECT_EQ(reader->formatContext, nullptr);
    EXPECT_EQ(reader->bufferSize, 0);
    EXPECT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), -1);
    ReaderFree(reader);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderTable, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names, which binds the `name` of each row in kCases.
                             return std::string(info.param.name);
                         });

// A packet that the decoder refuses ends the data, with the decoder's message; what came before
// it is delivered whole.
TEST(ReaderDecode, RefusedPacketEndsTheData) {
    // 2 s at 8000 Hz are 16000 samples: 15 frames of 1024 and a last one of 640.
    std::string clean = Tone("flac-1024.mka", "flac", 8000, 1, 2, 440, "-frame_size 1024");
    ASSERT_TRUE(fixtures::Exists(clean));
    std::string bad = fixtures::CorruptMiddleFlacFrame(clean);
    ASSERT_TRUE(fixtures::Exists(bad));
    const std::string whole = fixtures::CliDecode(clean, "s16le");
    // One whole frame: 1024 mono samples of 2 bytes, 2048 bytes.
    const size_t frameBytes = 1024 * 2;

    MediaFile* reader = nullptr;
    ASSERT_EQ(ReaderOpen(&reader, bad.c_str()), 1);
    std::string decoded;
    uint8_t* data = nullptr;
    int32_t bytes = 0;
    testing::internal::CaptureStderr();
    int r, calls = 0;
    // The call limit stops an endless decode; `r` is then still 1 and fails the check for 0 below.
    while ((r = ReaderDecodePacket(reader, &data, &bytes)) == 1 && ++calls < 1000) {
        decoded.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while decoding frame\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_GE(decoded.size(), frameBytes);
    EXPECT_LT(decoded.size(), whole.size());
    // Only whole frames may come out, so neither part of the refused frame nor the short last one
    // may be in the data.
    EXPECT_EQ(decoded.size() % frameBytes, 0u);
    EXPECT_TRUE(whole.compare(0, decoded.size(), decoded) == 0) << "not the start of the file";
    ReaderFree(reader);
}

// Seeking on an 8-bit mono 8000 Hz file of 7.9 s: whole-second targets, never past the point.
struct SeekCase {
    float fraction;
    int targetSeconds;
};

TEST(ReaderSeek, FractionsMapToWholeSecondTargets) {
    std::string path = Tone("u8-mono-7.9s.wav", "pcm_u8", 8000, 1, 7.9);
    ASSERT_TRUE(fixtures::Exists(path));
    const size_t total = fixtures::CliDecode(path, "u8").size();
    ASSERT_EQ(total, 63200u);
    // The targets are the fraction of 7.9 s cut to whole seconds: 0.13 gives 1.027 and so 1, 0.5
    // gives 3.95 and so 3, and 1.0 gives 7, not the end of the file.
    const SeekCase cases[] = {{0.0f, 0}, {0.13f, 1}, {0.5f, 3}, {0.99f, 7}, {1.0f, 7}};
    for (const SeekCase& c : cases) {
        SCOPED_TRACE("fraction " + std::to_string(c.fraction));
        MediaFile* reader = nullptr;
        ASSERT_EQ(ReaderOpen(&reader, path.c_str()), 1);
        uint8_t* data = nullptr;
        int32_t bytes = 0;
        size_t before = 0;
        for (int i = 0; i < 3; ++i) {  // start from the middle of the file
            ASSERT_EQ(ReaderDecodePacket(reader, &data, &bytes), 1);
            before += static_cast<size_t>(bytes);
        }
        ASSERT_GT(before, 0u);
        EXPECT_EQ(ReaderSeek(reader, c.fraction), 1);
        size_t after = 0;
        while (ReaderDecodePacket(reader, &data, &bytes) == 1) after += static_cast<size_t>(bytes);
        // One byte per sample makes 8000 bytes a second. For 0.5 that leaves 63200 - 3 * 8000 =
        // 39200 bytes; more would mean data from before the seek was still delivered.
        EXPECT_EQ(after, total - static_cast<size_t>(c.targetSeconds) * 8000);
        ReaderFree(reader);
    }
}

// A seek drops what a packet larger than the buffer still had to deliver.
TEST(ReaderSeek, DropsUndeliveredData) {
    std::string path = BigFlacFrames();
    ASSERT_TRUE(fixtures::Exists(path));
    const size_t total = fixtures::CliDecode(path, "s16le").size();
    MediaFile* reader = nullptr;
    ASSERT_EQ(ReaderOpen(&reader, path.c_str()), 1);
    uint8_t* data = nullptr;
    int32_t bytes = 0;
    ASSERT_EQ(ReaderDecodePacket(reader, &data, &bytes), 1);
    // Makes sure that part of the packet is still waiting when the seek comes; otherwise the test
    // would show nothing.
    ASSERT_EQ(bytes, kReaderBufferBytes) << "the first packet is larger than the buffer";
    ASSERT_EQ(ReaderSeek(reader, 0.0f), 1);
    size_t after = 0;
    while (ReaderDecodePacket(reader, &data, &bytes) == 1) after += static_cast<size_t>(bytes);
    // Bytes left over from the first packet would push this above the size of the whole file.
    EXPECT_EQ(after, total);
    ReaderFree(reader);
}

TEST(ReaderMisuse, RefusesWhatIsNoOpenReader) {
    MediaFile writer;  // direction 0
    // A typed null, because the braced list in the loop below could not deduce its element type
    // from a bare nullptr.
    MediaFile* nothing = nullptr;
    for (MediaFile* r : {nothing, &writer}) {
        int32_t v = -7;
        uint8_t* data = nullptr;
        int32_t bytes = -7;
        EXPECT_EQ(ReaderGetInfo(r, &v, &v, &v, &v, &v), -1);
        EXPECT_EQ(ReaderDecodePacket(r, &data, &bytes), -1);
        EXPECT_EQ(ReaderSeek(r, 0.5f), -1);
        // A refused call must leave the caller's outputs as they were.
        EXPECT_EQ(v, -7);
        EXPECT_EQ(bytes, -7);
        EXPECT_EQ(data, nullptr);
    }
}

}  // namespace
