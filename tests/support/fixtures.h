// Sound files for tests, made on first use by the ffmpeg command-line tool from generated tones
// and cached in the build tree (the file name carries a hash of the generator's parameters, so a
// changed recipe makes a new file). Nothing binary is committed.
//
// Every audio fixture has a tone of its own frequency, so a capture tells which file played.
#pragma once

#include <string>
#include <vector>

namespace tvtest {

enum class FixtureKind {
    WavU8Mono8k,
    WavS16Stereo44k,
    WavS32Stereo48k,
    WavFloatStereo48k,
    Mp3WithCover,  // an ID3 cover picture beside the audio
    AacM4a,
    VorbisOgg,
    Opus,
    Flac,
    VideoThenAudio,   // stream 0 is video, stream 1 audio
    NoAudio,          // a video stream only
    TruncatedMp3,     // cut inside a frame after about half the audio; its header still
                      // claims the whole duration
    Empty,            // zero bytes
    RandomBytes,      // 64 KiB of noise named .mp3
    TwoAudioStreams,  // two audio streams of different tones, rates and channel counts
};

struct FixtureInfo {
    FixtureKind kind;
    const char* name;       // file stem
    const char* extension;  // with the dot
    // The first audio stream as a decoder presents it; zeros and "" when there is none.
    double toneHz;
    int durationMs;  // of the audio as generated (the truncated file keeps about half)
    int sampleRate;
    int channels;
    const char* sampleFormat;  // FFmpeg's name of the decoder's output format ("s16", "fltp")
    const char* codec;         // FFmpeg's codec name
    int audioStream;           // index of the first audio stream; -1 when there is none
    double secondToneHz;       // tone of a second audio stream; 0 when there is none
    bool opensAsAudio;         // a demuxer opens it and finds an audio stream to decode
};

// Every fixture, in FixtureKind order.
const std::vector<FixtureInfo>& Fixtures();
const FixtureInfo& FixtureOf(FixtureKind kind);
// The fixtures a reader should play, for tests that loop over formats.
std::vector<FixtureInfo> PlayableFixtures();

// The fixture's path, made first if it is not cached yet. Throws std::runtime_error with the
// generator's output when it cannot be made.
std::string FixturePath(FixtureKind kind);

// The folder of the cache.
std::string FixtureDir();

// The ffmpeg tool's decode of the first audio stream of `path` as raw interleaved samples
// (`rawFormat` u8, s16le, s32le or f32le), to compare a reader with; empty when ffmpeg fails.
std::string CliDecode(const std::string& path, const std::string& rawFormat);

}  // namespace tvtest
