// A playback as the module's player runs one, for the volume tests and benchmarks on the rig: the
// module in ModePlaying, the audio library started afresh, a tone written with blocking writes
// to the module's default output, the stream published as the active stream and, at the end,
// forgotten under AudioLibraryMutex() before it is closed.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/module.h"
#include "devices/audio_library.h"
#include "port/wave.h"

class ModulePlayback {
  public:
    explicit ModulePlayback(double hz = 440.0, float amplitude = 0.3f) {
        ModuleRef ctx = ModuleAcquire();
        if (!ctx) return;
        ModuleSetMode(*ctx, ModePlaying);
        if (AudioLibraryFreshStart() != paNoError) return;
        PaDeviceIndex output = AudioLibraryDefaultOutputDevice();
        const PaDeviceInfo* info = output >= 0 ? Pa_GetDeviceInfo(output) : nullptr;
        if (!info) return;
        PaStreamParameters out{output, 2, paFloat32, info->defaultLowOutputLatency, nullptr};
        if (Pa_OpenStream(&stream_, nullptr, &out, kRate, kFrames, paClipOff, nullptr, nullptr) !=
            paNoError) {
            stream_ = nullptr;
            return;
        }
        up_wave_note_stream(stream_, -1, output);
        Pa_StartStream(stream_);
        writer_ = std::thread([this, hz, amplitude] { Write(hz, amplitude); });
        // Published after the first write, as the player reports its first progress.
        for (int i = 0; i < 200 && !published_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ModulePlayback() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (stream_) {
            std::lock_guard<std::recursive_mutex> hold(AudioLibraryMutex());
            ModuleForgetStream(stream_);
            up_wave_forget_stream(stream_);
            Pa_CloseStream(stream_);
        }
        AudioLibraryTerminate();
        OnPlaybackEvent(nullptr, PlayerEventEnd, 1);
    }
    ModulePlayback(const ModulePlayback&) = delete;
    ModulePlayback& operator=(const ModulePlayback&) = delete;

    // The stream is playing and published.
    bool ok() const { return published_ && !failed_; }
    // Writes that failed (an interrupted stream fails its writes).
    bool failed() const { return failed_; }

  private:
    static constexpr int kRate = 48000;
    static constexpr int kFrames = 480;
    static constexpr double kPi = 3.14159265358979323846;

    void Write(double hz, float amplitude) {
        std::vector<float> block(kFrames * 2);
        long frame = 0;
        while (!stop_) {
            for (int i = 0; i < kFrames; ++i, ++frame) {
                float v = amplitude * static_cast<float>(std::sin(2 * kPi * hz * frame / kRate));
                block[2 * i] = block[2 * i + 1] = v;
            }
            PaError rc = Pa_WriteStream(stream_, block.data(), kFrames);
            if (rc != paNoError && rc != paOutputUnderflowed) {
                failed_ = true;
                break;
            }
            if (!published_) {
                OnPlaybackEvent(stream_, PlayerEventProgress, 0);
                published_ = true;
            }
        }
    }

    PaStream* stream_ = nullptr;
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> published_{false};
    std::atomic<bool> failed_{false};
};
