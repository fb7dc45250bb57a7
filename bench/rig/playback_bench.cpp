// Sound-file playback on the audio rig.
//
//   PlaybackStartLatency: from PhonePlaySoundFile to the first successful write to the device
//     (the fresh start of the audio library, the first decode, opening and starting the stream).
//     Target: under 150 ms (the median_ms counter).
//   PlaybackCpuVsFfmpeg: CPU seconds (all threads) to play a 30 s 44.1 kHz stereo MP3 to the end,
//     beside `ffmpeg -re -i FILE -f pulse default` playing the same file on the same rig, rounds
//     alternating, medians:
//     window_ratio: the playback's window, from its first write to the device to its end (this
//       process, from the first progress report with an open stream to MsgStreamFinished;
//       ffmpeg's, from its "Output #0" line, printed once its stream is connected, to its exit).
//       Target: at most 0.7.
//     process_ratio: the whole process, `tonvela play FILE` beside ffmpeg, each from its start to
//       its exit. Target: at most 0.85.
//     ours_open_to_end_s: this process from PhoneOpenSoundFile to MsgStreamFinished.
//
//   build/release/bench/tonvela_rig_bench --benchmark_filter=Playback
//   (TONVELA_BENCH_ROUNDS sets the CPU rounds, 3 by default; each round plays the file three
//   times.)
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/module.h"
#include "playback/sound_player.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
using benchsupport::FirstWriteCpuSeconds;
using benchsupport::Median;
using benchsupport::OpenPlayer;
using benchsupport::PlayToFirstWriteNs;
using benchsupport::ProcessCpuSeconds;
using benchsupport::WatchFirstWrite;

using Clock = std::chrono::steady_clock;

// The module, started once for all benchmarks; "" or why it cannot run.
std::string StartModule(TvWindow* window) {
    static std::string why = [] {
        std::string rig = tvtest::EnsureRig();
        if (!rig.empty()) return rig;
        if (InitPhoneAudModule(nullptr) != 1) return std::string("no module");
        if (PhoneSetDeviceProp(u"QUIVEK USB PHONE") != 0) return std::string("no monitor");
        return std::string();
    }();
    static TvWindow w = TvWindowCreate();
    *window = w;
    return why;
}

// Waits for MsgStreamFinished; false after timeoutMs.
bool WaitFinished(TvWindow window, int timeoutMs) {
    TvMessage m;
    return TvWindowGetMessage(window, timeoutMs, &m) == 1 && m.message == MsgStreamFinished;
}

// A 30 s 44.1 kHz stereo MP3, cached beside the fixtures.
std::string ThirtySecondMp3() {
    std::string path = tvtest::FixtureDir() + "/bench_tone_30s_44k_stereo.mp3";
    if (access(path.c_str(), R_OK) == 0) return path;
    // A fresh build tree has no fixture folder until a test has made a fixture.
    std::error_code ignored;
    std::filesystem::create_directories(tvtest::FixtureDir(), ignored);
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + ".mp3";
    tvtest::ProcessResult r =
        tvtest::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=30", "-ac", "2", "-c:a",
                            "libmp3lame", "-b:a", "128k", "-y", tmp},
                           60000);
    if (r.exitCode != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) return "";
    return path;
}

void BM_PlaybackStartLatency(benchmark::State& state) {
    TvWindow window = nullptr;
    std::string why = StartModule(&window);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::string path = ThirtySecondMp3();
    if (path.empty()) {
        state.SkipWithError("the 30 s MP3 cannot be made");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        TvPlayer* p = OpenPlayer(path, window);
        const int64_t ns = PlayToFirstWriteNs(p);
        if (ns == benchsupport::kNoPlayer) {
            state.SkipWithError("the file does not open");
            break;
        }
        if (ns == benchsupport::kNoWrite) {
            state.SkipWithError("no write within 5 s");
            PhoneStopPlay(p);
            break;
        }
        double s = ns / 1e9;
        state.SetIterationTime(s);
        ms.push_back(s * 1000);
        PhoneStopPlay(p);
    }
    state.counters["median_ms"] = Median(ms);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_PlaybackStartLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ffmpeg playing `path` in real time to the default sink; its window from "Output #0", which it
// prints once its output stream is connected, just before its first write.
benchsupport::ChildCpu FfmpegPlays(const std::string& path) {
    return benchsupport::RunChildCpu({"ffmpeg", "-nostdin", "-nostats", "-v", "info", "-re", "-i",
                                      path, "-f", "pulse", "default"},
                                     "Output #0");
}

void BM_PlaybackCpuVsFfmpeg(benchmark::State& state) {
    TvWindow window = nullptr;
    std::string why = StartModule(&window);
    std::string path = ThirtySecondMp3();
    if (why.empty() && path.empty()) why = "the 30 s MP3 cannot be made";
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    int rounds = 3;
    if (const char* r = std::getenv("TONVELA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    std::vector<double> oursOpen, oursWindow, oursProcess, ffWindow, ffProcess;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            double before = ProcessCpuSeconds();
            TvPlayer* p = OpenPlayer(path, window);
            if (!WatchFirstWrite(p) || PhonePlaySoundFile(p) == 0 || !WaitFinished(window, 60000) ||
                FirstWriteCpuSeconds() < 0) {
                state.SkipWithError("the playback did not run to its end");
                return;
            }
            double after = ProcessCpuSeconds();
            oursOpen.push_back(after - before);
            oursWindow.push_back(after - FirstWriteCpuSeconds());
            benchsupport::ChildCpu tool =
                benchsupport::RunChildCpu({TONVELA_CLI_PATH, "play", path}, nullptr);
            benchsupport::ChildCpu ff = FfmpegPlays(path);
            if (!tool.ok || !ff.ok) {
                state.SkipWithError(tool.ok ? "ffmpeg could not play the file"
                                            : "the tool could not play the file");
                return;
            }
            oursProcess.push_back(tool.process);
            ffWindow.push_back(ff.sinceMark);
            ffProcess.push_back(ff.process);
        }
    }
    state.counters["ours_open_to_end_s"] = Median(oursOpen);
    state.counters["ours_window_s"] = Median(oursWindow);
    state.counters["ffmpeg_window_s"] = Median(ffWindow);
    state.counters["window_ratio"] = Median(oursWindow) / Median(ffWindow);
    state.counters["ours_process_s"] = Median(oursProcess);
    state.counters["ffmpeg_process_s"] = Median(ffProcess);
    state.counters["process_ratio"] = Median(oursProcess) / Median(ffProcess);
}
BENCHMARK(BM_PlaybackCpuVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
