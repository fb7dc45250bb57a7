// Sound-file playback on the audio rig.
//
//   PlaybackStartLatency: from PhonePlaySoundFile to the first successful write to the device
//     (the fresh start of the audio library, the first decode, opening and starting the stream).
//     Target: under 150 ms (the median_ms counter).
//   PlaybackCpuVsFfmpeg: CPU seconds of this process to play a 30 s 44.1 kHz stereo MP3 to the
//     end, and of `ffmpeg -re -i FILE -f pulse default` playing the same file on the same rig,
//     rounds alternating; medians and their ratio. Target: ratio at most 1.2.
//
//   build/release/bench/tonvela_rig_bench --benchmark_filter=Playback
//   (TONVELA_BENCH_ROUNDS sets the CPU rounds, 3 by default; each round plays the file twice.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
using benchsupport::Median;
using benchsupport::OpenPlayer;
using benchsupport::PlayToFirstWriteNs;
using benchsupport::ProcessCpuSeconds;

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

// CPU seconds (user and system) of an ffmpeg playing `path` in real time to the default sink;
// negative when it failed.
double FfmpegCpuSeconds(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "quiet", "-re", "-i", path.c_str(), "-f",
               "pulse", "default", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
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
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            double before = ProcessCpuSeconds();
            TvPlayer* p = OpenPlayer(path, window);
            if (!p || PhonePlaySoundFile(p) == 0 || !WaitFinished(window, 60000)) {
                state.SkipWithError("the playback did not run to its end");
                return;
            }
            ours.push_back(ProcessCpuSeconds() - before);
            double ff = FfmpegCpuSeconds(path);
            if (ff <= 0) {
                state.SkipWithError("ffmpeg could not play the file");
                return;
            }
            theirs.push_back(ff);
        }
    }
    state.counters["ours_cpu_s"] = Median(ours);
    state.counters["ffmpeg_cpu_s"] = Median(theirs);
    state.counters["ratio"] = Median(ours) / Median(theirs);
}
BENCHMARK(BM_PlaybackCpuVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
