#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "playback/audio_file_reader.h"
#include "reader_fixtures.h"

namespace {
using fixtures::Make;
using fixtures::Tone;

struct ReaderCase {
    const char* name;
    std::function<std::string()> file;
    int openResult;
    int sampleRate;  // expected facts of a file that opens
    int channels;
    int formatCode;
    int durationMs;       // -1: ffprobe's duration, truncated to ms
    bool fillsBuffer;     // some packet decodes to more than the buffer holds
    const char* message;  // what the open writes to standard error
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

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

std::string CoverArtMp3() {
    return Make("cover-art.mp3",
                "-f lavfi -i sine=f=440:r=44100:d=3 -f lavfi -i color=c=red:s=32x32:d=0.04 "
                "-map 0:a -map 1:v -frames:v 1 -ac 2 -c:a libmp3lame -c:v png "
                "-disposition:v attached_pic -id3v2_version 3");
}

std::string VideoFirstMkv() {
    return Make("video-first.mkv",
                "-f lavfi -i testsrc=s=64x48:r=10:d=2 -f lavfi -i sine=r=48000:d=2 "
                "-map 0:v -map 1:a -c:v mpeg4 -c:a flac");
}

std::string TwoAudioMkv() {
    return Make("two-audio.mkv",
                "-f lavfi -i sine=f=440:r=8000:d=2 -f lavfi -i sine=f=880:r=48000:d=3 "
                "-map 0:a -map 1:a -ac:a:1 2 -c:a pcm_s16le");
}

const ReaderCase kCases[] = {
    {"WavS16OneSampleShortOf8s",
     [] {
         return Tone("s16-short-8s.wav", "pcm_s16le", 44100, 2, 8, 440,
                     "-af atrim=end_sample=352799");
     },
     1, 44100, 2, SampleFormatS16, 7999, false, ""},
    {"WavU8Mono", [] { return Tone("u8-mono.wav", "pcm_u8", 8000, 1, 7.9); }, 1, 8000, 1,
     SampleFormatU8, 7900, false, ""},
    {"WavS32", [] { return Tone("s32.wav", "pcm_s32le", 48000, 2, 1); }, 1, 48000, 2,
     SampleFormatS32, 1000, false, ""},
    {"WavFloat", [] { return Tone("f32.wav", "pcm_f32le", 48000, 2, 1.5); }, 1, 48000, 2,
     SampleFormatFloat, 1500, false, ""},
    {"WavDoubleBecomesFloat", [] { return Tone("f64.wav", "pcm_f64le", 22050, 1, 1); }, 1, 22050, 1,
     SampleFormatFloat, 1000, false, ""},
    {"Mp3PlanarInterleaved", [] { return Tone("tone.mp3", "libmp3lame", 44100, 2, 3); }, 1, 44100,
     2, SampleFormatFloat, -1, false, ""},
    {"AacInMp4", [] { return Tone("tone.m4a", "aac", 48000, 2, 2); }, 1, 48000, 2,
     SampleFormatFloat, -1, false, ""},
    {"VorbisInOgg", [] { return Tone("tone.ogg", "libvorbis", 44100, 2, 2); }, 1, 44100, 2,
     SampleFormatFloat, -1, false, ""},
    {"FlacPacketsLargerThanBuffer",
     [] { return Tone("big-frames.flac", "flac", 44100, 2, 4, 440, "-frame_size 65535"); }, 1,
     44100, 2, SampleFormatS16, 4000, true, ""},
    {"NoContainerDuration",
     [] { return Tone("no-duration.mka", "flac", 8000, 1, 1, 440, "-live 1"); }, 1, 8000, 1,
     SampleFormatS16, 0, false, ""},
    {"Mp3WithCoverArt", CoverArtMp3, 1, 44100, 2, SampleFormatFloat, -1, false, ""},
    {"VideoStreamFirst", VideoFirstMkv, 1, 48000, 1, SampleFormatS16, -1, false, ""},
    {"TwoAudioStreamsLowerIndex", TwoAudioMkv, 1, 8000, 1, SampleFormatS16, -1, false, ""},
    {"NoAudioStream",
     [] { return Make("video-only.mkv", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v mpeg4"); }, -1,
     0, 0, 0, 0, false, ""},
    {"NoDecoder", fixtures::UnknownCodecWav, -1, 0, 0, 0, 0, false, ""},
    {"MissingFile", [] { return fixtures::Dir() + "/no-such-file.wav"; }, -1, 0, 0, 0, 0, false,
     "open input file error\n"},
    {"EmptyPath", [] { return std::string(); }, -1, 0, 0, 0, 0, false, "open input file error\n"},
    {"RandomBytes", fixtures::Noise, -1, 0, 0, 0, 0, false, "open input file error\n"},
};

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, OpensDescribesAndDecodesLikeFfmpeg) {
    const ReaderCase& c = GetParam();
    std::string path = c.file();
    if (c.name != std::string("MissingFile") && c.name != std::string("EmptyPath")) {
        ASSERT_TRUE(fixtures::Exists(path)) << "fixture not made: " << c.name;
    }

    MediaFile* reader = nullptr;
    testing::internal::CaptureStderr();
    int opened = ReaderOpen(&reader, path.c_str());
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, c.openResult);
    EXPECT_EQ(printed, c.message);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->direction, MediaDirectionRead);

    int32_t bitRate = -7, rate = -7, channels = -7, durationMs = -7, format = -7;
    if (opened != 1) {
        EXPECT_EQ(reader->formatContext, nullptr);
        EXPECT_EQ(reader->codecContext, nullptr);
        EXPECT_EQ(reader->buffer, nullptr);
        EXPECT_EQ(reader->bufferSize, 0);
        EXPECT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), -1);
        EXPECT_EQ(rate, -7);
        ReaderFree(reader);
        EXPECT_EQ(reader, nullptr);
        return;
    }

    ASSERT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), 1);
    EXPECT_EQ(rate, c.sampleRate);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(format, c.formatCode);
    // ffprobe gives -1 where the container has no duration; the reader then reports 0.
    long long cliMs = std::max(fixtures::CliDurationUs(path) / 1000, 0LL);
    EXPECT_EQ(durationMs, c.durationMs >= 0 ? c.durationMs : cliMs);
    EXPECT_EQ(durationMs, cliMs) << "truncated, as ffprobe's duration";
    EXPECT_EQ(bitRate, std::min<long long>(fixtures::CliBitRate(path), INT32_MAX));
    EXPECT_EQ(reader->bufferSize, kReaderBufferBytes);

    const int frameBytes = c.channels * SampleFormatBytes(c.formatCode);
    std::string decoded;
    bool sawFullBuffer = false;
    testing::internal::CaptureStderr();
    for (int calls = 0;; ++calls) {
        ASSERT_LT(calls, 100000) << "decoding never ends";
        uint8_t* data = nullptr;
        int32_t bytes = -1;
        int r = ReaderDecodePacket(reader, &data, &bytes);
        ASSERT_EQ(data, reader->buffer);
        if (r == 0) {
            EXPECT_EQ(bytes, 0);
            break;
        }
        ASSERT_EQ(r, 1);
        ASSERT_GE(bytes, 0);
        ASSERT_LE(bytes, kReaderBufferBytes);
        ASSERT_EQ(bytes % frameBytes, 0) << "a packet must hold whole frames";
        sawFullBuffer |= bytes > kReaderBufferBytes - frameBytes;
        decoded.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sawFullBuffer, c.fillsBuffer);

    // The facts stay those the stream was opened with, also after decoding.
    ASSERT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), 1);
    EXPECT_EQ(rate, c.sampleRate);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(format, c.formatCode);

    std::string expected = fixtures::CliDecode(path, RawFormat(c.formatCode));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "decoded samples differ from ffmpeg's";

    uint8_t* data = nullptr;
    int32_t bytes = -1;
    EXPECT_EQ(ReaderDecodePacket(reader, &data, &bytes), 0) << "the end stays the end";
    EXPECT_EQ(bytes, 0);

    EXPECT_EQ(MediaFileRelease(reader, MediaDirectionRead), 1);
    EXPECT_EQ(reader->formatContext, nullptr);
    EXPECT_EQ(reader->bufferSize, 0);
    EXPECT_EQ(ReaderGetInfo(reader, &bitRate, &rate, &channels, &durationMs, &format), -1);
    ReaderFree(reader);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderTable, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                             return std::string(info.param.name);
                         });

// Seeking on an 8-bit mono 8000 Hz file of 7.9 s: whole-second targets, never past the point.
struct SeekCase {
    float fraction;
    int targetSeconds;
};

TEST(ReaderSeek, FractionsMapToWholeSecondTargets) {
    std::string path = Tone("u8-mono.wav", "pcm_u8", 8000, 1, 7.9);
    ASSERT_TRUE(fixtures::Exists(path));
    const size_t total = fixtures::CliDecode(path, "u8").size();
    ASSERT_EQ(total, 63200u);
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
        EXPECT_EQ(after, total - static_cast<size_t>(c.targetSeconds) * 8000);
        ReaderFree(reader);
    }
}

// A seek drops what a packet larger than the buffer still had to deliver.
TEST(ReaderSeek, DropsUndeliveredData) {
    std::string path = Tone("big-frames.flac", "flac", 44100, 2, 4, 440, "-frame_size 65535");
    ASSERT_TRUE(fixtures::Exists(path));
    const size_t total = fixtures::CliDecode(path, "s16le").size();
    MediaFile* reader = nullptr;
    ASSERT_EQ(ReaderOpen(&reader, path.c_str()), 1);
    uint8_t* data = nullptr;
    int32_t bytes = 0;
    ASSERT_EQ(ReaderDecodePacket(reader, &data, &bytes), 1);
    ASSERT_EQ(bytes, kReaderBufferBytes) << "the first packet is larger than the buffer";
    ASSERT_EQ(ReaderSeek(reader, 0.0f), 1);
    size_t after = 0;
    while (ReaderDecodePacket(reader, &data, &bytes) == 1) after += static_cast<size_t>(bytes);
    EXPECT_EQ(after, total);
    ReaderFree(reader);
}

TEST(ReaderMisuse, RefusesWhatIsNoOpenReader) {
    MediaFile writer;  // direction 0
    MediaFile* nothing = nullptr;
    for (MediaFile* r : {nothing, &writer}) {
        int32_t v = -7;
        uint8_t* data = nullptr;
        int32_t bytes = -7;
        EXPECT_EQ(ReaderGetInfo(r, &v, &v, &v, &v, &v), -1);
        EXPECT_EQ(ReaderDecodePacket(r, &data, &bytes), -1);
        EXPECT_EQ(ReaderSeek(r, 0.5f), -1);
        EXPECT_EQ(v, -7);
        EXPECT_EQ(bytes, -7);
        EXPECT_EQ(data, nullptr);
    }
    ReaderClose(nullptr);
    MediaFile* reader = nullptr;
    ReaderFree(reader);  // nothing to free
}

}  // namespace
