// The device refresh side by side: the kept PortAudio instance ("kept") against a full
// re-initialisation at every start ("restart", the earlier path, chosen through the library's
// test seam), each with 2, 6 and 14 devices (the rig's two, and ALSA PCMs on null sinks this
// program adds), and the ffmpeg tool doing the same playback and recording. Prints one table.
//
//   scripts/audio-rig start && eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_refresh            (about 20 minutes)
//
// idle: the process's CPU over 10 s of an idle module, % of one core. volume: GetPhoneVolume
// while idle, median of 20. start same / changed: a fresh start and its termination, median wall
// and CPU of 15, with the device set as before or with a configuration file touched before each.
// first play: PhonePlaySoundFile to the first write in a new process (median of 3 processes);
// later play: the same for later playbacks (median of 10). play / record CPU: a 6 s MP3 played to
// its end, 6 s of the handset recorded into MP3 at 16 kHz mono, 64 kbit/s; this process's CPU over
// ffmpeg's (`ffmpeg -re -i FILE -f pulse default`, `ffmpeg -f pulse -i HANDSET_SOURCE ...`),
// medians of 3.
#include <portaudio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/module.h"
#include "devices/audio_library.h"
#include "playback/sound_player.h"
#include "support/process.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
namespace fs = std::filesystem;
using benchsupport::ExtraDevices;
using benchsupport::Median;
using benchsupport::OpenPlayer;
using benchsupport::PlayToFirstWriteNs;
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) {
    return t.tv_sec + t.tv_usec / 1e6;
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// PhonePlaySoundFile to the first write, in ms; the playback is stopped after. -1 on failure.
double PlayStartMs(const std::string& path, TvWindow window) {
    TvPlayer* p = OpenPlayer(path, window);
    const int64_t ns = PlayToFirstWriteNs(p);
    if (ns == benchsupport::kNoPlayer) return -1;
    PhoneStopPlay(p);
    return ns == benchsupport::kNoWrite ? -1 : ns / 1e6;
}

bool WaitFinished(TvWindow window, int timeoutMs) {
    TvMessage m;
    auto start = Clock::now();
    while (Since(start) * 1000 < timeoutMs) {
        if (TvWindowGetMessage(window, 1000, &m) == 1 && m.message == MsgStreamFinished)
            return true;
    }
    return false;
}

constexpr int kRounds = 3;   // of each CPU comparison; medians
constexpr int kSeconds = 6;  // of each playback and recording

std::string ToneMp3(const fs::path& dir) {
    std::string path = (dir / "tone.mp3").string();
    tvtest::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(kSeconds),
                        "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-y", path},
                       60000);
    return fs::exists(path) ? path : "";
}

double ChildCpu(const std::string& command, bool* ok) {
    double before = CpuSeconds(RUSAGE_CHILDREN);
    int rc = std::system(command.c_str());
    *ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

struct Row {
    double idlePercent = 0, volumeMs = 0, sameWallMs = 0, sameCpuMs = 0, changedWallMs = 0,
           changedCpuMs = 0, firstPlayMs = 0, laterPlayMs = 0, playCpuS = 0, recordCpuS = 0;
};

bool StartModule(TvWindow window) {
    return InitPhoneAudModule(window) == 1 && PhoneSetDeviceProp(u"QUIVEK USB PHONE") == 0;
}

void FreshStarts(ExtraDevices& extra, bool changed, double* wallMs, double* cpuMs) {
    std::vector<double> wall, cpu;
    AudioLibraryFreshStart();
    AudioLibraryTerminate();
    for (int i = 0; i < 15; ++i) {
        if (changed) extra.Touch();
        double c = CpuSeconds(RUSAGE_SELF);
        auto start = Clock::now();
        AudioLibraryFreshStart();
        AudioLibraryTerminate();
        wall.push_back(Since(start) * 1000);
        cpu.push_back((CpuSeconds(RUSAGE_SELF) - c) * 1000);
    }
    *wallMs = Median(wall);
    *cpuMs = Median(cpu);
}

Row Measure(const std::string& self, bool restart, int devices, ExtraDevices& extra,
            const std::string& mp3, const fs::path& dir) {
    Row row;
    AudioLibraryRestartAlways(restart);
    TvWindow window = TvWindowCreate();

    std::vector<double> first;
    for (int i = 0; i < 3; ++i) {
        std::string out = tvtest::RunProcess({self, "--first-play", restart ? "1" : "0", mp3},
                                             30000, tvtest::ProcessOutput::StdoutOnly)
                              .output;
        double ms = std::atof(out.c_str());
        if (ms > 0) first.push_back(ms);
    }
    row.firstPlayMs = Median(first);

    FreshStarts(extra, false, &row.sameWallMs, &row.sameCpuMs);
    FreshStarts(extra, true, &row.changedWallMs, &row.changedCpuMs);

    if (StartModule(window)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        double cpu = CpuSeconds(RUSAGE_SELF);
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        row.idlePercent = 100 * (CpuSeconds(RUSAGE_SELF) - cpu) / Since(start);

        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            int p = 0, s = 0;
            auto t = Clock::now();
            GetPhoneVolume(&p, &s);
            ms.push_back(Since(t) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        row.volumeMs = Median(ms);

        PlayStartMs(mp3, window);  // the module's first playback is not a later one
        std::vector<double> later;
        for (int i = 0; i < 10; ++i) {
            double m = PlayStartMs(mp3, window);
            if (m > 0) later.push_back(m);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        row.laterPlayMs = Median(later);

        std::vector<double> play, record;
        for (int i = 0; i < kRounds; ++i) {
            double before = CpuSeconds(RUSAGE_SELF);
            TvPlayer* p = OpenPlayer(mp3, window);
            if (p && PhonePlaySoundFile(p) != 0 && WaitFinished(window, 30000)) {
                play.push_back(CpuSeconds(RUSAGE_SELF) - before);
            }
        }
        row.playCpuS = Median(play);

        std::u16string out16 = (dir / "ours.mp3").u16string();
        for (int i = 0; i < kRounds; ++i) {
            int error = 0;
            double before = CpuSeconds(RUSAGE_SELF);
            TvRecorder* r = PhoneRecordFile(out16.c_str(), 16000, 1, 0, &error);
            if (r) {
                std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
                PhoneStopRecord(r);
                record.push_back(CpuSeconds(RUSAGE_SELF) - before);
            }
        }
        row.recordCpuS = Median(record);
    }
    UninitPhoneAudModule();
    TvWindowDestroy(window);
    AudioLibraryRestartAlways(false);
    AudioLibraryShutdown();
    (void)devices;
    return row;
}

int FirstPlay(bool restart, const std::string& mp3) {
    if (!tvtest::EnsureRig().empty()) return 1;
    AudioLibraryRestartAlways(restart);
    TvWindow window = TvWindowCreate();
    double ms = StartModule(window) ? PlayStartMs(mp3, window) : -1;
    std::printf("%.2f\n", ms);
    UninitPhoneAudModule();
    TvWindowDestroy(window);
    return ms > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--first-play") {
        return FirstPlay(std::string(argv[2]) == "1", argv[3]);
    }
    std::string why = tvtest::EnsureRig();
    if (!why.empty()) {
        std::fprintf(stderr, "no rig: %s\n", why.c_str());
        return 1;
    }
    tvtest::ResetRig();
    char pattern[] = "/tmp/tonvela-refresh-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const std::string mp3 = ToneMp3(dir);
    if (mp3.empty()) {
        std::fprintf(stderr, "ffmpeg made no test file\n");
        return 1;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string recordCommand =
        "exec ffmpeg -nostdin -loglevel quiet -y -f pulse -sample_rate 16000 -channels 1 -i " +
        std::string(tvtest::kHandsetSource) + " -t " + std::to_string(kSeconds) + " -b:a 64k '" +
        (dir / "ff.mp3").string() + "'";
    const std::string playCommand =
        "exec ffmpeg -nostdin -v quiet -re -i '" + mp3 + "' -f pulse default";

    if (argc == 2 && std::string(argv[1]) == "--play") {
        // Only the playback's CPU against ffmpeg's, for a quick look at the write loop.
        TvWindow window = TvWindowCreate();
        std::vector<double> ours, theirs;
        if (StartModule(window)) {
            for (int i = 0; i < kRounds; ++i) {
                double before = CpuSeconds(RUSAGE_SELF);
                TvPlayer* p = OpenPlayer(mp3, window);
                if (p && PhonePlaySoundFile(p) != 0 && WaitFinished(window, 30000)) {
                    ours.push_back(CpuSeconds(RUSAGE_SELF) - before);
                }
                bool ok = false;
                double cpu = ChildCpu(playCommand, &ok);
                if (ok) theirs.push_back(cpu);
            }
        }
        UninitPhoneAudModule();
        TvWindowDestroy(window);
        std::printf("play CPU %.3f s, ffmpeg %.3f s: %.2fx\n", Median(ours), Median(theirs),
                    Median(theirs) > 0 ? Median(ours) / Median(theirs) : 0);
        return 0;
    }
    std::printf(
        "| devices | path | idle %% core | GetPhoneVolume ms | start same ms (CPU) | start changed "
        "ms (CPU) | first play ms | later play ms | play CPU vs ffmpeg | record CPU vs ffmpeg "
        "|\n|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    {
        ExtraDevices extra(dir);
        for (int devices : {2, 6, 14}) {
            extra.Set(devices - 2);
            std::vector<double> plays, records;
            for (int i = 0; i < kRounds; ++i) {
                bool ok = false;
                double cpu = ChildCpu(playCommand, &ok);
                if (ok) plays.push_back(cpu);
                cpu = ChildCpu(recordCommand, &ok);
                if (ok) records.push_back(cpu);
            }
            const double ffPlay = Median(plays), ffRecord = Median(records);
            for (bool restart : {true, false}) {
                tvtest::ResetRig();
                Row r = Measure(self, restart, devices, extra, mp3, dir);
                std::printf(
                    "| %d | %s | %.2f | %.1f | %.1f (%.1f) | %.1f (%.1f) | %.1f | %.1f | %.2fx "
                    "(%.3f / %.3f s) | %.2fx (%.3f / %.3f s) |\n",
                    devices, restart ? "restart" : "kept", r.idlePercent, r.volumeMs, r.sameWallMs,
                    r.sameCpuMs, r.changedWallMs, r.changedCpuMs, r.firstPlayMs, r.laterPlayMs,
                    ffPlay > 0 ? r.playCpuS / ffPlay : 0, r.playCpuS, ffPlay,
                    ffRecord > 0 ? r.recordCpuS / ffRecord : 0, r.recordCpuS, ffRecord);
                std::fflush(stdout);
            }
        }
    }
    tvtest::ResetRig();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
