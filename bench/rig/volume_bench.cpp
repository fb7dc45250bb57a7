// The volume side on the audio rig: what an idle module costs (it probes the devices once a
// second), and how long GetPhoneVolume takes while idle (a probe of its own) and during a
// playback (the playing stream's mixer).
//
//   eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_rig_bench --benchmark_filter=Volume
//
// BM_VolumeIdleModule/30: cpu_percent is the process's CPU (every thread) over 30 s of an idle
// module with the handset named, as a percentage of one core; server_cpu_percent the same for
// the rig's PulseAudio server; cpu_per_poll_ms the process's CPU per idle poll.
// BM_VolumeGetPhoneVolume: median_ms is the median latency of one call.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/module.h"
#include "mixer/volume.h"
#include "rig/volume_playing.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
using benchsupport::Median;
using benchsupport::ProcessCpuSeconds;
using benchsupport::ServerCpuSeconds;

using Clock = std::chrono::steady_clock;

std::atomic<int> g_polls{0};
void CountedPoll(ModuleContext& ctx) {
    VolumeMutePoll(ctx);
    ++g_polls;
}

// An initialised module with the handset named, for the life of the scope.
class IdleModule {
  public:
    explicit IdleModule(benchmark::State& state) {
        std::string why = tvtest::EnsureRig();
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        tvtest::ResetRig();
        if (InitPhoneAudModule(nullptr) != 1 || PhoneSetDeviceProp(u"QUIVEK USB PHONE") != 0) {
            state.SkipWithError("the module did not start");
            return;
        }
        ok_ = true;
    }
    ~IdleModule() {
        UninitPhoneAudModule();
        tvtest::ResetRig();
    }
    IdleModule(const IdleModule&) = delete;
    IdleModule& operator=(const IdleModule&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

void BM_VolumeIdleModule(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    ModulePollFn previous = g_modulePoll.exchange(&CountedPoll);
    long server = tvtest::RigServerPid();
    for (auto _ : state) {
        IdleModule module(state);
        if (!module.ok()) break;
        // The first poll, the first fresh start and the connection to the server are behind us.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        g_polls = 0;
        double cpu = ProcessCpuSeconds();
        double serverCpu = ServerCpuSeconds(server);
        Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = ProcessCpuSeconds() - cpu;
        serverCpu = ServerCpuSeconds(server) - serverCpu;
        int polls = g_polls;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["server_cpu_percent"] = 100.0 * serverCpu / wall;
        state.counters["polls"] = polls;
        state.counters["cpu_per_poll_ms"] = polls ? 1000.0 * cpu / polls : 0.0;
    }
    g_modulePoll = previous;
}
BENCHMARK(BM_VolumeIdleModule)
    ->Arg(30)
    ->ArgName("seconds")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// range(0): 0 idle, 1 during a playback.
void BM_VolumeGetPhoneVolume(benchmark::State& state) {
    const bool playing = state.range(0) != 0;
    IdleModule module(state);
    if (!module.ok()) return;
    std::unique_ptr<HandsetPlayback> playback;
    if (playing) {
        playback = std::make_unique<HandsetPlayback>(500.0, 30);
        if (!playback->ok()) {
            state.SkipWithError("the playback did not start");
            return;
        }
    }
    std::vector<double> ms;
    for (auto _ : state) {
        int p = 0, s = 0;
        Clock::time_point start = Clock::now();
        int rc = GetPhoneVolume(&p, &s);
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000.0);
        if (rc != 0) {
            state.SkipWithError("GetPhoneVolume failed");
            break;
        }
    }
    state.counters["median_ms"] = Median(ms);
    if (playback && !playback->ok()) state.SkipWithError("the playback did not play throughout");
}
BENCHMARK(BM_VolumeGetPhoneVolume)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("playing")
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
