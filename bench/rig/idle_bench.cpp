// What an idle module costs with the rig's 2 devices and with 12 or 28 more (ALSA PCMs on null
// sinks, as the refresh table adds them): the process's CPU and wake-ups while a host thread waits
// for the module's messages, and GetPhoneVolume's and SetPhoneVolume's latency while idle.
//
//   eval "$(scripts/audio-rig env)"
//   build/release/bench/tonvela_rig_bench --benchmark_filter=Idle      (about 4 minutes)
//
// BM_IdleCost/devices:N/seconds:S: cpu_percent is the process's CPU (every thread) over S s, as
// a percentage of one core; wakeups_per_s its voluntary context switches a second (each is a
// sleep that something ended; every thread but the benchmark's, ended ones included), split into
// host_ (the thread in TvWindowGetMessage with no time-out), lasting_ (the module's threads that
// live through the window) and passing_ (threads that start or end in it); preemptions_per_s the
// involuntary switches, which the machine's load makes; polls the idle polls in the window.
// BM_IdleVolumeCall/set:B/devices:N: median_ms of one GetPhoneVolume (set:0) or SetPhoneVolume
// (set:1) call on an idle module.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/module.h"
#include "mixer/volume.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
namespace fs = std::filesystem;
using benchsupport::Median;
using benchsupport::ProcessCpuSeconds;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_polls{0};
void CountedPoll(ModuleContext& ctx) {
    VolumeMutePoll(ctx);
    ++g_polls;
}

// The extra devices of the whole run, in a folder of their own; all gone at exit.
class Extras {
  public:
    static Extras& Get() {
        static Extras extras;
        return extras;
    }
    void Set(int devices) {
        if (extra_ && devices != count_) extra_->Set(devices - 2);
        count_ = devices;
    }
    ~Extras() {
        extra_.reset();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

  private:
    Extras() {
        char pattern[] = "/tmp/tonvela-idle-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        extra_ = std::make_unique<benchsupport::ExtraDevices>(dir_);
    }
    fs::path dir_;
    std::unique_ptr<benchsupport::ExtraDevices> extra_;
    int count_ = 2;
};

long Tid() {
    return static_cast<long>(syscall(SYS_gettid));
}

// Voluntary context switches of each of this process's threads so far, by thread id.
std::map<long, long> ThreadSwitches() {
    std::map<long, long> switches;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return switches;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        long sum = 0;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                sum += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
        switches[std::atol(entry->d_name)] = sum;
    }
    closedir(dir);
    return switches;
}

// The process's voluntary and involuntary context switches so far.
std::pair<long, long> ProcessSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// An initialised module with the handset named, posting to a window that a host thread waits
// on without a time-out, for the life of the scope.
class IdleHost {
  public:
    explicit IdleHost(benchmark::State& state, int devices) {
        std::string why = tvtest::EnsureRig();
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        Extras::Get().Set(devices);
        tvtest::ResetRig();
        window_ = TvWindowCreate();
        if (!window_) {
            state.SkipWithError("no window");
            return;
        }
        host_ = std::thread([this] {
            tid_ = Tid();
            TvMessage m;
            while (TvWindowGetMessage(window_, -1, &m) >= 0) {
            }
        });
        if (InitPhoneAudModule(window_) != 1 || PhoneSetDeviceProp(u"QUIVEK USB PHONE") != 0) {
            state.SkipWithError("the module did not start");
            return;
        }
        ok_ = true;
    }
    ~IdleHost() {
        UninitPhoneAudModule();
        TvWindowDestroy(window_);
        if (host_.joinable()) host_.join();
        tvtest::ResetRig();
    }
    IdleHost(const IdleHost&) = delete;
    IdleHost& operator=(const IdleHost&) = delete;
    bool ok() const { return ok_; }
    long hostTid() const { return tid_; }

  private:
    bool ok_ = false;
    TvWindow window_ = nullptr;
    std::thread host_;
    std::atomic<long> tid_{0};
};

void BM_IdleCost(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    ModulePollFn previous = g_modulePoll.exchange(&CountedPoll);
    for (auto _ : state) {
        IdleHost host(state, devices);
        if (!host.ok()) break;
        // The first poll, the first fresh start and the connection to the server are behind us.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        g_polls = 0;
        const std::map<long, long> before = ThreadSwitches();
        const std::pair<long, long> switches = ProcessSwitches();
        const double cpu = ProcessCpuSeconds();
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double used = ProcessCpuSeconds() - cpu;
        const long total = ProcessSwitches().first - switches.first;
        const long preempted = ProcessSwitches().second - switches.second;
        const std::map<long, long> after = ThreadSwitches();
        const int polls = g_polls;
        long hostSwitches = 0, lasting = 0;
        for (const auto& [tid, count] : after) {
            auto was = before.find(tid);
            if (was == before.end()) continue;
            if (tid == host.hostTid()) {
                hostSwitches = count - was->second;
            } else if (tid != Tid()) {
                lasting += count - was->second;
            }
        }
        const long mine =
            after.count(Tid()) && before.count(Tid()) ? after.at(Tid()) - before.at(Tid()) : 0;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * used / wall;
        state.counters["wakeups_per_s"] = (total - mine) / wall;
        state.counters["host_wakeups_per_s"] = hostSwitches / wall;
        state.counters["lasting_wakeups_per_s"] = lasting / wall;
        state.counters["passing_wakeups_per_s"] = (total - mine - hostSwitches - lasting) / wall;
        state.counters["preemptions_per_s"] = preempted / wall;
        state.counters["polls"] = polls;
    }
    g_modulePoll = previous;
}
BENCHMARK(BM_IdleCost)
    ->ArgsProduct({{2, 14, 30}, {60}})
    ->ArgNames({"devices", "seconds"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_IdleVolumeCall(benchmark::State& state) {
    const bool set = state.range(0) != 0;
    IdleHost host(state, static_cast<int>(state.range(1)));
    if (!host.ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> ms;
    unsigned int level = 40000;
    for (auto _ : state) {
        int p = 0, s = 0;
        level = level == 40000 ? 30000 : 40000;
        const Clock::time_point start = Clock::now();
        const int rc = set ? SetPhoneVolume(level, level) : GetPhoneVolume(&p, &s);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000.0);
        if (rc != 0) {
            state.SkipWithError(set ? "SetPhoneVolume failed" : "GetPhoneVolume failed");
            break;
        }
    }
    state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_IdleVolumeCall)
    ->ArgsProduct({{0, 1}, {2, 14}})
    ->ArgNames({"set", "devices"})
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
