// Recording 30 s of the handset microphone at 16 kHz mono into MP3 at 64 kbit/s: the CPU the
// library's process spends (the recording thread, PortAudio and ALSA's pulse plugin), beside the
// CPU of the ffmpeg command-line tool recording the same source the same way, in the same run.
// "ratio" is the library's CPU over ffmpeg's; the target is at most 1.2.
//
//   eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_rig_bench --benchmark_filter=RecordMp3
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (each repetition records twice for 30 s; quote the median's ratio)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/rig.h"
#include "tonvela.h"

namespace {

double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The library's whole process, from the export that starts the recording to the one that ends it.
double RecordWithTonvela(const std::string& path, int seconds, bool* ok) {
    std::u16string path16(path.begin(), path.end());
    double before = CpuSeconds(RUSAGE_SELF);
    int error = 0;
    TvRecorder* r = PhoneRecordFile(path16.c_str(), 16000, 1, 0, &error);
    if (r) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        PhoneStopRecord(r);
    }
    double used = CpuSeconds(RUSAGE_SELF) - before;
    *ok = r != nullptr && std::filesystem::exists(path);
    return used;
}

// The tool's whole process (it is the shell's exec'd replacement, so nothing else is counted).
double RecordWithFfmpeg(const std::string& path, int seconds, bool* ok) {
    std::string command =
        "exec ffmpeg -nostdin -loglevel error -y -f pulse -sample_rate 16000"
        " -channels 1 -i " +
        std::string(tvtest::kHandsetSource) + " -t " + std::to_string(seconds) + " -b:a 64k '" +
        path + "'";
    double before = CpuSeconds(RUSAGE_CHILDREN);
    int rc = std::system(command.c_str());
    double used = CpuSeconds(RUSAGE_CHILDREN) - before;
    *ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && std::filesystem::exists(path);
    return used;
}

void BM_RecordMp3VersusFfmpeg(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    std::string reason = tvtest::EnsureRig();
    if (!reason.empty()) {
        state.SkipWithError(reason.c_str());
        return;
    }
    char pattern[] = "/tmp/tonvela-record-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = pattern;
    TvWindow window = TvWindowCreate();
    InitPhoneAudModule(window);
    PhoneSetDeviceProp(u"QUIVEK USB PHONE");

    double ours = 0, theirs = 0;
    for (auto _ : state) {
        bool okOurs = false, okTheirs = false;
        ours = RecordWithTonvela(dir + "/tonvela.mp3", seconds, &okOurs);
        theirs = RecordWithFfmpeg(dir + "/ffmpeg.mp3", seconds, &okTheirs);
        if (!okOurs || !okTheirs || theirs <= 0) {
            state.SkipWithError(okOurs ? "ffmpeg did not record" : "the library did not record");
            break;
        }
        state.SetIterationTime(ours);
    }
    state.counters["tonvela_cpu_s"] = ours;
    state.counters["ffmpeg_cpu_s"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;

    UninitPhoneAudModule();
    TvWindowDestroy(window);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_RecordMp3VersusFfmpeg)
    ->Arg(30)
    ->ArgName("seconds")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
