// The audio library's fresh start on the audio rig: PortAudio's initialisation, the endpoint
// catalogue and the handset rule, as the idle module runs them once a second. Wall time, CPU of
// the whole process (PortAudio and ALSA's pulse plugin run threads of their own) and the CPU the
// rig's PulseAudio server spends answering.
//
//   eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_rig_bench --benchmark_filter=FreshStart
//       --benchmark_repetitions=20 --benchmark_report_aggregates_only=true   (one line)
#include <benchmark/benchmark.h>
#include <portaudio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "devices/audio_library.h"
#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"

namespace {
// The rig server's pid, from the folder its socket lives in; 0 when unknown.
long ServerPid() {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server) return 0;
    std::string path(server);
    if (path.rfind("unix:", 0) == 0) path = path.substr(5);
    std::ifstream file(path.substr(0, path.rfind('/')) + "/server.pid");
    long pid = 0;
    file >> pid;
    return pid;
}

// The server's user and system CPU so far, in seconds.
double ServerCpuSeconds(long pid) {
    if (pid <= 0) return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / 100.0;  // USER_HZ
}

void RestoreRigDefaults() {
    // The rule moves the defaults away from the handset; put them back so each start does the
    // same work (two switches), as it does when a user keeps choosing the handset.
    std::system(
        "pactl set-default-sink tv_handset >/dev/null 2>&1;"
        "pactl set-default-source tv_handset_mic >/dev/null 2>&1");
}

void BM_FreshStart(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    long pid = ServerPid();
    double serverCpu = 0;
    for (auto _ : state) {
        if (moving) {
            state.PauseTiming();
            RestoreRigDefaults();
            state.ResumeTiming();
        }
        double before = ServerCpuSeconds(pid);
        int rc = AudioLibraryFreshStart();
        serverCpu += ServerCpuSeconds(pid) - before;
        if (rc != paNoError || AudioLibraryDefaultOutputDevice() < 0) {
            state.SkipWithError("the fresh start found no output device: is the rig running?");
            break;
        }
    }
    AudioLibraryTerminate();
    state.counters["server_cpu_ms"] =
        benchmark::Counter(serverCpu * 1000, benchmark::Counter::kAvgIterations);
    if (moving) RestoreRigDefaults();
}
BENCHMARK(BM_FreshStart)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("switching")
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The module's own part: catalogue and rule over an initialised PortAudio.
void BM_CatalogueAndRule(benchmark::State& state) {
    if (AudioLibraryFreshStart() != paNoError) {
        state.SkipWithError("PortAudio did not initialise");
        return;
    }
    for (auto _ : state) {
        FreeEndpointCatalogue();
        HostDeviceChoice choice;
        InitialiseHostDevices(&choice);
        benchmark::DoNotOptimize(choice.defaultOutputDevice);
    }
    AudioLibraryTerminate();
}
BENCHMARK(BM_CatalogueAndRule)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
