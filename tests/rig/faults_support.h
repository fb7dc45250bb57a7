// Helpers of the fault and bad-input tests on the rig: long tone files written here, the rig's
// server killed, messages awaited, recordings decoded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "port/wave.h"
#include "support/module_fixture.h"
#include "support/rig.h"
#include "support/temp_dir.h"
#include "tonvela.h"

namespace tvfaults {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline bool WaitFor(int ms, const std::function<bool()>& ready) {
    Clock::time_point start = Clock::now();
    for (;;) {
        if (ready()) return true;
        if (MsSince(start) >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F, n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F, n = 3;
        } else {
            cp = c & 0x07, n = 4;
        }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<size_t>(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A 16-bit stereo WAV of a tone: long enough that it does not end by itself during a test.
inline void WriteToneWav(const fs::path& path, int seconds, int rate = 44100, double hz = 440) {
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = frames * 4;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + dataBytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(dataBytes);
    std::vector<int16_t> block(2 * 4410);
    for (uint32_t frame = 0; frame < frames;) {
        uint32_t n = std::min<uint32_t>(4410, frames - frame);
        for (uint32_t i = 0; i < n; ++i) {
            auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * (frame + i) / rate));
            block[2 * i] = block[2 * i + 1] = v;
        }
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
        frame += n;
    }
}

// Opens `file` with its messages to `to` and starts it playing. The failures are fatal: call it
// inside ASSERT_NO_FATAL_FAILURE.
inline void PlayFile(const fs::path& file, TvWindow to, TvPlayer** player) {
    int error = 7;
    *player = PhoneOpenSoundFile(Utf16(file.string()).c_str(), 0, &error, to);
    ASSERT_NE(*player, nullptr) << error;
    ASSERT_NE(PhonePlaySoundFile(*player), 0);
}

// Writes a tone WAV to `file` and plays it, as PlayFile does.
inline void PlayTone(const fs::path& file, int seconds, TvWindow to, TvPlayer** player,
                     int rate = 44100, double hz = 440) {
    WriteToneWav(file, seconds, rate, hz);
    PlayFile(file, to, player);
}

// Records the handset into `file` at 48 kHz stereo (the rig's own rate) until the file holds
// about a second: the tone sources deliver in bursts. The failures are fatal, as in PlayFile.
inline void RecordSome(const fs::path& file, TvRecorder** recorder) {
    constexpr int kRigRate = 48000;
    int error = 7;
    *recorder = PhoneRecordFile(Utf16(file.string()).c_str(), kRigRate, 2, 0, &error);
    ASSERT_NE(*recorder, nullptr) << error;
    ASSERT_TRUE(WaitFor(6000, [&] { return fs::file_size(file) > kRigRate * 4; }))
        << "the recording holds no audio";
}

// Kills the server as a crash would (no goodbye to its clients) and waits until it is gone.
inline bool KillRigServer() {
    return tvtest::KillAndAwait(tvtest::RigServerPid());
}

// Standard error (the descriptor, so that writes from C libraries count too) goes to a file for
// the object's life; text() reads what arrived so far. Restored when the object ends.
class StderrCapture {
  public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        active_ = saved_ >= 0 && fd >= 0 && dup2(fd, STDERR_FILENO) >= 0;
        if (fd >= 0) close(fd);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    bool active() const { return active_; }
    void Restore() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        saved_ = -1;
    }
    std::string text() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    fs::path file_;
    int saved_ = -1;
    bool active_ = false;
};

// Stops the server as a hung one would be (SIGSTOP) and lets it go on (SIGCONT) when the scope
// ends, whatever the test did meanwhile.
class FrozenRigServer {
  public:
    FrozenRigServer() : pid_(tvtest::RigServerPid()) {
        frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
    }
    ~FrozenRigServer() { Thaw(); }
    FrozenRigServer(const FrozenRigServer&) = delete;
    FrozenRigServer& operator=(const FrozenRigServer&) = delete;
    bool frozen() const { return frozen_; }
    void Thaw() {
        if (frozen_) kill(pid_, SIGCONT);
        frozen_ = false;
    }

  private:
    pid_t pid_;
    bool frozen_ = false;
};

// The first message of a kind that arrives within ms.
inline bool AwaitMessage(TvWindow window, unsigned int message, int ms, TvMessage* out = nullptr) {
    Clock::time_point start = Clock::now();
    TvMessage m;
    while (MsSince(start) < ms) {
        if (TvWindowGetMessage(window, 20, &m) == 1 && m.message == message) {
            if (out) *out = m;
            return true;
        }
    }
    return false;
}

inline int32_t ModuleModeNow() {
    ModuleRef ctx = ModuleAcquire();
    return ctx ? ctx->mode.load() : -1;
}

inline bool StreamPublished() {
    ModuleRef ctx = ModuleAcquire();
    return ctx && ctx->activeStream.load() != nullptr;
}

// Whether a sink-input of this process plays on the handset's sink.
inline bool OursOnTheHandset() {
    for (const tvtest::Stream& s : tvtest::SinkInputs())
        if (s.pid == getpid() && s.device == tvtest::kHandsetSink) return true;
    return false;
}

// This process's sink-inputs and source-outputs on the rig (the helpers' own captures aside).
inline int OurStreams() {
    int n = 0;
    for (const tvtest::Stream& s : tvtest::SinkInputs()) n += s.pid == getpid();
    for (const tvtest::Stream& s : tvtest::SourceOutputs())
        n += s.pid == getpid() && s.mediaName != tvtest::kCaptureMediaName;
    return n;
}

// What a decoder makes of a file: the audio it decodes to the end, and whether it got there
// without an error.
struct Decoded {
    bool opened = false;
    bool clean = false;    // no decode error on the way
    double decodedMs = 0;  // from the samples decoded
    double headerMs = -1;  // the container's own duration; -1 when it gives none
};

inline Decoded DecodeFile(const std::string& path) {
    Decoded d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return d;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    if (stream >= 0) {
        AVStream* s = fmt->streams[stream];
        const AVCodec* decoder = avcodec_find_decoder(s->codecpar->codec_id);
        codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (codec && avcodec_parameters_to_context(codec, s->codecpar) >= 0 &&
            avcodec_open2(codec, decoder, nullptr) == 0) {
            d.opened = true;
            d.clean = true;
            if (fmt->duration > 0) d.headerMs = fmt->duration / 1000.0;
            int64_t samples = 0;
            auto drain = [&] {
                while (avcodec_receive_frame(codec, frame) == 0) samples += frame->nb_samples;
            };
            while (av_read_frame(fmt, packet) >= 0) {
                if (packet->stream_index == stream && avcodec_send_packet(codec, packet) < 0)
                    d.clean = false;
                av_packet_unref(packet);
                drain();
            }
            avcodec_send_packet(codec, nullptr);
            drain();
            d.decodedMs = 1000.0 * static_cast<double>(samples) / codec->sample_rate;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
    return d;
}

// The module on the rig with a window of its own; the rig is back at its start state after.
class ModuleOnRig : public tvtest::ModuleFixture {
  protected:
    ModuleOnRig() : ModuleFixture(kOnRig) {}
    tvtest::TempDir temp_{"tonvela-faults"};
    const fs::path folder = temp_.path();
};

// The name of the module's list entry that opens this audio device, or "(none)".
inline std::string EntryName(int32_t device) {
    std::vector<up_wave_entry> entries;
    if (device >= 0 && up_wave_host_devices(&entries) == 0) {
        for (const up_wave_entry& e : entries)
            if (e.audioDevice == device) return e.name;
    }
    return "(none)";
}

}  // namespace tvfaults
