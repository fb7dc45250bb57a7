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

#include "bench_support.h"
#include "devices/audio_library.h"
#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"
#include "support/rig.h"

namespace {
using benchsupport::ServerCpuSeconds;

void RestoreRigDefaults() {
    // The rule moves the defaults away from the handset; put them back so each start does the
    // same work (two switches), as it does when a user keeps choosing the handset.
    const std::string command = std::string("pactl set-default-sink ") + tvtest::kHandsetSink +
                                " >/dev/null 2>&1; pactl set-default-source " +
                                tvtest::kHandsetSource + " >/dev/null 2>&1";
    std::system(command.c_str());
}

void BM_FreshStart(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    long pid = tvtest::RigServerPid();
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
