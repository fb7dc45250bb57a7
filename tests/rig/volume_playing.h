// A playback through the library's own player, for the volume tests and benchmarks on the rig:
// a tone written to a temporary WAV file, opened with PhoneOpenSoundFile and started with
// PhonePlaySoundFile; ready once the module knows the playing stream.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "tonvela.h"

class HandsetPlayback {
  public:
    explicit HandsetPlayback(double hz = 500.0, int seconds = 8, TvWindow window = nullptr) {
        char path[] = "/tmp/tonvela-volume-XXXXXX.wav";
        int fd = mkstemps(path, 4);
        if (fd < 0) return;
        close(fd);
        path_ = path;
        if (!WriteTone(hz, seconds)) return;
        std::u16string wide(path_.begin(), path_.end());
        int error = 0;
        player_ = PhoneOpenSoundFile(wide.c_str(), 0, &error, window);
        if (!player_ || PhonePlaySoundFile(player_) == 0) return;
        for (int i = 0; i < 300 && !Published(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HandsetPlayback() {
        if (player_) PhoneStopPlay(player_);
        if (!path_.empty()) std::remove(path_.c_str());
    }
    HandsetPlayback(const HandsetPlayback&) = delete;
    HandsetPlayback& operator=(const HandsetPlayback&) = delete;

    // Playing, and its stream published to the module.
    bool ok() const { return player_ && Published(); }

  private:
    static constexpr int kRate = 48000;

    static bool Published() {
        ModuleRef ctx = ModuleAcquire();
        return ctx && ctx->mode == ModePlaying && ctx->activeStream != nullptr;
    }

    // 16-bit stereo PCM in a RIFF WAVE file.
    bool WriteTone(double hz, int seconds) {
        const double kPi = 3.14159265358979323846;
        const uint32_t frames = static_cast<uint32_t>(kRate) * seconds;
        std::vector<int16_t> pcm(frames * 2);
        for (uint32_t i = 0; i < frames; ++i) {
            auto v = static_cast<int16_t>(9830 * std::sin(2 * kPi * hz * i / kRate));
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        const uint32_t data = frames * 4;
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) return false;
        auto u32 = [f](uint32_t v) {
            unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            std::fwrite(b, 1, 4, f);
        };
        auto u16 = [f](uint16_t v) {
            unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
            std::fwrite(b, 1, 2, f);
        };
        std::fwrite("RIFF", 1, 4, f);
        u32(36 + data);
        std::fwrite("WAVEfmt ", 1, 8, f);
        u32(16);
        u16(1);  // PCM
        u16(2);
        u32(kRate);
        u32(kRate * 4);
        u16(4);
        u16(16);
        std::fwrite("data", 1, 4, f);
        u32(data);
        bool ok = std::fwrite(pcm.data(), 1, data, f) == data;
        return std::fclose(f) == 0 && ok;
    }

    std::string path_;
    TvPlayer* player_ = nullptr;
};
