/*
 * Builds media test files on demand and keeps them in a cache folder. kFixtures describes what
 * each file contains, and kRecipes holds the ffmpeg arguments that produce it. FixturePath hashes
 * those arguments and any later edit into the file name, returns the file if it exists, and
 * otherwise has Make build it under a temporary name before renaming it. A changed recipe
 * therefore gets a new name and never picks up the old file.
 */
#include "support/fixtures.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "support/process.h"

#ifndef TONVELA_FIXTURE_DIR
#error "TONVELA_FIXTURE_DIR names the cache folder"
#endif

namespace tvtest {
namespace {
namespace fs = std::filesystem;
using K = FixtureKind;

// Tone, duration and rate feed the ffmpeg command and so the cache key. Format, codec and stream
// index only describe the result and must be kept in step with kRecipes by hand. A tone of 0 means
// no sine input, and stream -1 means no audio stream.
const std::vector<FixtureInfo> kFixtures = {
    // kind, name, ext, tone, ms, rate, ch, format, codec, stream, second tone, opens
    {K::WavU8Mono8k, "wav_u8_8k_mono", ".wav", 500, 1000, 8000, 1, "u8", "pcm_u8", 0, 0, true},
    {K::WavS16Stereo44k, "wav_s16_44k_stereo", ".wav", 700, 3000, 44100, 2, "s16", "pcm_s16le", 0,
     0, true},
    {K::WavS32Stereo48k, "wav_s32_48k_stereo", ".wav", 800, 1000, 48000, 2, "s32", "pcm_s32le", 0,
     0, true},
    {K::WavFloatStereo48k, "wav_flt_48k_stereo", ".wav", 900, 1000, 48000, 2, "flt", "pcm_f32le", 0,
     0, true},
    // FFmpeg's mp3 demuxer lists an ID3 picture after the audio stream, whatever the file order.
    {K::Mp3WithCover, "mp3_cover", ".mp3", 1100, 1500, 44100, 2, "fltp", "mp3", 0, 0, true},
    {K::AacM4a, "aac", ".m4a", 1300, 1500, 44100, 2, "fltp", "aac", 0, 0, true},
    {K::VorbisOgg, "vorbis", ".ogg", 1500, 1500, 44100, 2, "fltp", "vorbis", 0, 0, true},
    {K::Opus, "opus", ".opus", 1700, 1500, 48000, 2, "fltp", "opus", 0, 0, true},
    {K::Flac, "flac", ".flac", 1900, 1500, 44100, 2, "s16", "flac", 0, 0, true},
    {K::VideoThenAudio, "video_then_audio", ".mp4", 2100, 1500, 44100, 2, "fltp", "aac", 1, 0,
     true},
    {K::NoAudio, "no_audio", ".mp4", 0, 0, 0, 0, "", "", -1, 0, false},
    {K::TruncatedMp3, "mp3_truncated", ".mp3", 2300, 2000, 44100, 1, "fltp", "mp3", 0, 0, true},
    {K::Empty, "empty", ".wav", 0, 0, 0, 0, "", "", -1, 0, false},
    {K::RandomBytes, "random", ".mp3", 0, 0, 0, 0, "", "", -1, 0, false},
    {K::TwoAudioStreams, "two_audio_streams", ".mka", 2500, 1500, 44100, 2, "s16", "flac", 0, 2700,
     true},
};

constexpr size_t kRandomBytes = 64 * 1024;
// Seed and size both appear in PostStep's text, so changing either one yields a new cache file.
constexpr unsigned kRandomSeed = 20240601;
constexpr int kGeneratorTimeoutMs = 60000;

std::vector<std::string> Lavfi(const std::string& graph) {
    return {"-f", "lavfi", "-i", graph};
}

std::vector<std::string> Sine(double hz, int rate, int ms) {
    char graph[128];
    // The duration goes from milliseconds to seconds: 1100 Hz, 44100 and 1500 ms give
    // "sine=frequency=1100:sample_rate=44100:duration=1.5".
    std::snprintf(graph, sizeof graph, "sine=frequency=%g:sample_rate=%d:duration=%g", hz, rate,
                  ms / 1000.0);
    return Lavfi(graph);
}

// How ffmpeg makes a fixture: an optional picture or video input first, then the fixture's tone,
// then the second stream's tone (at 48 kHz), and these output arguments.
struct Recipe {
    FixtureKind kind;
    const char* video;  // a lavfi graph, or null
    std::vector<std::string> output;
};

// The -map numbers rely on the input order in FfmpegArgs. With a video graph, that is input 0 and
// the tone is input 1; for TwoAudioStreams the two tones are inputs 0 and 1. In VideoThenAudio the
// map order puts audio at stream 1, as kFixtures states. Empty and RandomBytes have no entry,
// because Make writes them itself.
const std::vector<Recipe> kRecipes = {
    {K::WavU8Mono8k, nullptr, {"-ac", "1", "-c:a", "pcm_u8"}},
    {K::WavS16Stereo44k, nullptr, {"-ac", "2", "-c:a", "pcm_s16le"}},
    {K::WavS32Stereo48k, nullptr, {"-ac", "2", "-c:a", "pcm_s32le"}},
    {K::WavFloatStereo48k, nullptr, {"-ac", "2", "-c:a", "pcm_f32le"}},
    {K::Mp3WithCover,
     "color=c=blue:s=64x64:d=0.04",
     {"-map", "0:v", "-map", "1:a", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic", "-c:a",
      "libmp3lame", "-b:a", "96k", "-ac", "2", "-id3v2_version", "3"}},
    {K::AacM4a, nullptr, {"-ac", "2", "-c:a", "aac", "-b:a", "96k"}},
    {K::VorbisOgg, nullptr, {"-ac", "2", "-c:a", "libvorbis"}},
    {K::Opus, nullptr, {"-ac", "2", "-c:a", "libopus", "-b:a", "96k"}},
    {K::Flac, nullptr, {"-ac", "2", "-c:a", "flac"}},
    {K::VideoThenAudio,
     "testsrc=s=64x48:r=10:d=1.5",
     {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}},
    {K::NoAudio, "testsrc=s=64x48:r=10:d=1", {"-c:v", "mpeg4"}},
    {K::TruncatedMp3, nullptr, {"-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k"}},
    {K::TwoAudioStreams,
     nullptr,
     {"-map", "0:a", "-map", "1:a", "-c:a", "flac", "-ac:a:0", "2", "-ac:a:1", "1"}},
};

// ffmpeg's arguments before the output path; empty for files not made by ffmpeg.
std::vector<std::string> FfmpegArgs(const FixtureInfo& f) {
    // The output path is left for Make to append: CacheKey hashes this list, and the path itself
    // contains the key.
    for (const Recipe& r : kRecipes) {
        if (r.kind != f.kind) continue;
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel",
                                         "error"};
        auto add = [&](const std::vector<std::string>& more) {
            args.insert(args.end(), more.begin(), more.end());
        };
        if (r.video) add(Lavfi(r.video));
        if (f.toneHz > 0) add(Sine(f.toneHz, f.sampleRate, f.durationMs));
        if (f.secondToneHz > 0) add(Sine(f.secondToneHz, 48000, f.durationMs));
        add(r.output);
        // Lets ffmpeg overwrite a temporary file left under the same name; with -nostdin it could
        // not ask.
        args.push_back("-y");
        return args;
    }
    return {};
}

// What is done to the file after ffmpeg, as text that joins the cache key.
std::string PostStep(const FixtureInfo& f) {
    // This text stands in for the edits in Make. If an edit there changes, the text must change
    // too, or the old cached file keeps being used. For RandomBytes it reads "mt19937 20240601
    // 65536".
    switch (f.kind) {
        case K::TruncatedMp3:
            return "truncate half+37";
        case K::Empty:
            return "empty";
        case K::RandomBytes:
            return "mt19937 " + std::to_string(kRandomSeed) + " " + std::to_string(kRandomBytes);
        default:
            return "";
    }
}

std::string CacheKey(const FixtureInfo& f) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](const std::string& s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        // Mixes in a separator after each string, so that "ab","c" and "a","bc" do not feed the
        // same bytes to the hash.
        h = (h ^ 0x1f) * 1099511628211ull;
    };
    for (const std::string& a : FfmpegArgs(f)) mix(a);
    mix(PostStep(f));
    // 16 hex digits for the 64-bit value plus the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, h);
    return hex;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("fixtures: cannot write " + path.string());
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Make(const FixtureInfo& f, const fs::path& path) {
    // An empty list means there is no ffmpeg step, and the switch below creates the whole file.
    // For TruncatedMp3 both parts run, with the switch cutting what ffmpeg wrote.
    std::vector<std::string> args = FfmpegArgs(f);
    if (!args.empty()) {
        args.push_back(path.string());
        ProcessResult r = RunProcess(args, kGeneratorTimeoutMs);
        if (r.exitCode != 0 || !fs::exists(path))
            throw std::runtime_error("fixture " + std::string(f.name) + ": " +
                                     DescribeFailure(args, r));
    }
    switch (f.kind) {
        case K::TruncatedMp3: {
            std::string bytes = ReadBytes(path);
            // For example, a 16000-byte file is cut to 8037 bytes.
            bytes.resize(bytes.size() / 2 + 37);  // inside a frame, not at a boundary
            WriteBytes(path, bytes);
            break;
        }
        case K::Empty:
            WriteBytes(path, "");
            break;
        case K::RandomBytes: {
            // The standard fixes mt19937's output for a given seed, so each build of this file has
            // the same bytes. One draw is used per byte, keeping its low 8 bits.
            std::mt19937 rng(kRandomSeed);
            std::string bytes(kRandomBytes, '\0');
            for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
            WriteBytes(path, bytes);
            break;
        }
        default:
            break;
    }
}
}  // namespace

const std::vector<FixtureInfo>& Fixtures() {
    return kFixtures;
}

// Returns a reference into the static table, so it stays valid for the run. A kind without a row
// throws.
const FixtureInfo& FixtureOf(FixtureKind kind) {
    for (const FixtureInfo& f : kFixtures)
        if (f.kind == kind) return f;
    throw std::invalid_argument("fixtures: unknown kind");
}

std::vector<FixtureInfo> PlayableFixtures() {
    std::vector<FixtureInfo> out;
    for (const FixtureInfo& f : kFixtures)
        if (f.opensAsAudio) out.push_back(f);
    return out;
}

std::string FixtureDir() {
    return TONVELA_FIXTURE_DIR;
}

std::string CliDecode(const std::string& path, const std::string& rawFormat) {
    // "0:a:0" selects the first audio stream, so for TwoAudioStreams the 2500 Hz tone is decoded
    // and the 2700 Hz one ignored. The samples arrive on stdout, which is why only stdout is
    // captured.
    ProcessResult r = RunProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", rawFormat, "-"},
        60000, ProcessOutput::StdoutOnly);
    // A failed decode comes back as an empty string, just like one that produced no samples, so
    // callers should treat empty as failure.
    return r.exitCode == 0 ? r.output : "";
}

std::string FixturePath(FixtureKind kind) {
    static std::mutex mutex;
    // Threads of one process share a pid and so would share a temporary name; the lock lets only
    // one of them check and build at a time.
    std::lock_guard<std::mutex> hold(mutex);
    const FixtureInfo& f = FixtureOf(kind);
    fs::path dir = FixtureDir();
    fs::path path = dir / (std::string(f.name) + "-" + CacheKey(f) + f.extension);
    // Existence is proof enough of a complete file, because the final name appears only through
    // the rename below.
    if (fs::exists(path)) return path.string();
    fs::create_directories(dir);
    // Other test processes may make the same file at once: each writes its own and renames.
    fs::path tmp = dir / (std::string(f.name) + "-" + CacheKey(f) + ".tmp" +
                          std::to_string(getpid()) + f.extension);
    try {
        // The temporary name still ends in the real extension, from which ffmpeg chooses the
        // container format.
        Make(f, tmp);
        // Both names are in the same folder, so the rename replaces the target in one step. If
        // another process got there first, its file is replaced by one made from the same recipe.
        fs::rename(tmp, path);
    } catch (...) {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the original exception is
        // the one that reaches the caller.
        fs::remove(tmp, ignored);
        throw;
    }
    return path.string();
}

}  // namespace tvtest
