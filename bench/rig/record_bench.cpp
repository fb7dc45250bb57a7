// Recording 30 s of the handset microphone at 16 kHz mono into MP3 at 64 kbit/s, beside the
// ffmpeg command-line tool recording the same source the same way, in the same run. CPU seconds
// of all threads:
//   window_ratio: the recording's window, this process from PhoneRecordFile's return (the stream
//     reads) to PhoneStopRecord's return, over ffmpeg's from its "Output #0" line (its input
//     reads, its file is open) to its exit. Target: at most 0.7.
//   process_ratio: the whole process, `tonvela record FILE --seconds 30 --rate 16000
//     --channels 1` beside ffmpeg, each from its start to its exit.
//   ours_open_to_stop_s: this process from the call of PhoneRecordFile.
//
//   eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_rig_bench --benchmark_filter=RecordMp3
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (each repetition records three times for 30 s; quote the medians)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {

double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// This process: `window` from PhoneRecordFile's return, when the stream reads, to
// PhoneStopRecord's return; `openToStop` from the call of PhoneRecordFile.
struct Ours {
    bool ok = false;
    double window = 0;
    double openToStop = 0;
};

Ours RecordWithTonvela(const std::string& path, int seconds) {
    Ours ours;
    std::u16string path16(path.begin(), path.end());
    double before = CpuSeconds();
    int error = 0;
    TvRecorder* r = PhoneRecordFile(path16.c_str(), 16000, 1, 0, &error);
    double started = CpuSeconds();
    if (r) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        PhoneStopRecord(r);
    }
    double after = CpuSeconds();
    ours.ok = r != nullptr && std::filesystem::exists(path);
    ours.window = after - started;
    ours.openToStop = after - before;
    return ours;
}

// The window from "Output #0", which it prints once its input reads and its file is open.
benchsupport::ChildCpu RecordWithFfmpeg(const std::string& path, int seconds) {
    return benchsupport::RunChildCpu(
        {"ffmpeg", "-nostdin", "-nostats", "-v", "info", "-y", "-f", "pulse", "-sample_rate",
         "16000", "-channels", "1", "-i", tvtest::kHandsetSource, "-t", std::to_string(seconds),
         "-b:a", "64k", path},
        "Output #0");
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

    Ours ours;
    benchsupport::ChildCpu tool, ff;
    for (auto _ : state) {
        ours = RecordWithTonvela(dir + "/tonvela.mp3", seconds);
        tool = benchsupport::RunChildCpu(
            {TONVELA_CLI_PATH, "record", dir + "/tool.mp3", "--seconds", std::to_string(seconds),
             "--rate", "16000", "--channels", "1"},
            nullptr);
        ff = RecordWithFfmpeg(dir + "/ffmpeg.mp3", seconds);
        if (!ours.ok || !tool.ok || !ff.ok || ff.sinceMark <= 0) {
            state.SkipWithError(!ours.ok  ? "the library did not record"
                                : tool.ok ? "ffmpeg did not record"
                                          : "the tool did not record");
            break;
        }
        state.SetIterationTime(ours.window);
    }
    state.counters["ours_open_to_stop_s"] = ours.openToStop;
    state.counters["ours_window_s"] = ours.window;
    state.counters["ffmpeg_window_s"] = ff.sinceMark;
    state.counters["window_ratio"] = ff.sinceMark > 0 ? ours.window / ff.sinceMark : 0;
    state.counters["ours_process_s"] = tool.process;
    state.counters["ffmpeg_process_s"] = ff.process;
    state.counters["process_ratio"] = ff.process > 0 ? tool.process / ff.process : 0;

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
