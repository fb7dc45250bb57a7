// What bounding a device open costs: a job that does nothing, run on the jobs' worker thread
// holding the audio library's lock, against the same work run on the caller.
#include <benchmark/benchmark.h>

#include <memory>

#include "devices/audio_job.h"
#include "devices/library_lock.h"

namespace {
struct EmptyJob : AudioLibraryJob {
    void Run() override { benchmark::DoNotOptimize(this); }
    void Discard() override {}
};

void BM_AudioLibraryJobRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        if (!RunAudioLibraryJob(std::make_shared<EmptyJob>())) {
            state.SkipWithError("the job did not run");
            return;
        }
    }
}
BENCHMARK(BM_AudioLibraryJobRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AudioLibraryLockOnTheCaller(benchmark::State& state) {
    for (auto _ : state) {
        auto job = std::make_shared<EmptyJob>();
        std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
        job->Run();
    }
}
BENCHMARK(BM_AudioLibraryLockOnTheCaller)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
}  // namespace
