/*
 * Times a playback to its first write by giving the player a callback that stamps the clock once
 * and hands each report on to the module's handler. The stamps are globals shared by the process,
 * so one player can be watched at a time, and watching another clears the flag. CPU figures come
 * from the process clock, /proc and wait4. The extra devices pair a null sink loaded through pactl
 * with an ALSA PCM in a configuration file named in this process's environment, which children
 * started later inherit.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "core/module.h"
#include "playback/sound_player.h"
#include "support/process.h"

namespace benchsupport {
namespace {
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_wrote{false};
std::atomic<int64_t> g_firstWriteNs{0};
std::atomic<double> g_firstWriteCpu{-1};

// The stream is tested before the exchange, so a progress report without an open stream does not
// use up the flag. Later reports find the flag set and leave the first stamps alone.
int TimingCallback(SoundPlayer* player, int code, int stopRequested) {
    if (code == PlayerEventProgress && player->stream.load() && !g_wrote.exchange(true)) {
        g_firstWriteNs = Clock::now().time_since_epoch().count();
        g_firstWriteCpu = ProcessCpuSeconds();
    }
    return PlayerReportToModule(player, code, stopRequested);
}

std::string Shell(const std::string& command) {
    return tvtest::RunProcess({"sh", "-c", command}, 20000).output;
}
}  // namespace

// Takes a copy because it sorts. An even count gives the mean of the middle two: 3, 1, 2, 10 sorts
// to 1, 2, 3, 10 and gives 2.5.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double ServerCpuSeconds(long pid) {
    if (pid <= 0) return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses, so fields are counted from the last one. Skipping it and the space makes the
    // next word field 3, where the loop starts.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // One tick is 10 ms, the finest difference two readings can show: 150 user and 50 system ticks
    // give 2.0 s.
    return double(utime + stime) / 100.0;  // USER_HZ
}

TvPlayer* OpenPlayer(const std::string& path, TvWindow window) {
    // Each byte becomes one UTF-16 unit, so a multi-byte UTF-8 character would come out as several
    // wrong ones.
    std::u16string wide(path.begin(), path.end());
    int error = 0;
    return PhoneOpenSoundFile(wide.c_str(), 0, &error, window);
}

bool WatchFirstWrite(TvPlayer* p) {
    PlayerRef player = PlayerAcquire(p);
    if (!player) return false;
    g_wrote = false;
    g_firstWriteCpu = -1;
    player->callback = &TimingCallback;
    return true;
}

double FirstWriteCpuSeconds() {
    return g_firstWriteCpu;
}

namespace {
double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// The CPU of every thread `pid` has now (their scheduler run times); what ended before is not in.
double LiveThreadsCpuSeconds(pid_t pid) {
    double sum = 0;
    // With an error code, a task folder that cannot be opened gives an empty loop and a sum of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) sum += ns / 1e9;
    }
    return sum;
}
}  // namespace

ChildCpu RunChildCpu(const std::vector<std::string>& argv, const char* mark) {
    ChildCpu result;
    int err[2];
    if (pipe(err) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        close(err[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see the end of the pipe.
    close(err[1]);
    if (pid < 0) {
        close(err[0]);
        return result;
    }
    // The window is the exit's total less what the threads alive at the mark had used by then: a
    // thread that had already ended would count in the window (ffmpeg ends none before its mark).
    double atMark = -1;
    std::string line;
    char c;
    // Reading byte by byte takes the CPU sample as soon as the mark's line ends. Draining the pipe
    // before wait4 also keeps the child from blocking on a full one.
    while (read(err[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (mark && atMark < 0 && line.rfind(mark, 0) == 0) atMark = LiveThreadsCpuSeconds(pid);
        line.clear();
    }
    close(err[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    result.process = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // A process total of 1.5 s with 0.4 s used at the mark gives 1.1 s.
    result.sinceMark = atMark < 0 ? 0 : result.process - atMark;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (!mark || atMark >= 0);
    return result;
}

int64_t PlayToFirstWriteNs(TvPlayer* p) {
    if (!WatchFirstWrite(p)) return kNoPlayer;
    // Taken after the watch is installed, so that set-up is not in the result. The 200 µs polling
    // adds nothing either, since the callback takes the end time.
    auto start = Clock::now();
    PhonePlaySoundFile(p);
    while (!g_wrote && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!g_wrote) return kNoWrite;
    return g_firstWriteNs - start.time_since_epoch().count();
}

ExtraDevices::ExtraDevices(const std::filesystem::path& dir) : config_(dir / "extra.conf") {
    // What a run that was killed left behind.
    Shell(
        "pactl list short modules | grep 'sink_name=tv_extra_' | cut -f1 |"
        " xargs -r -n1 pactl unload-module");
    std::ofstream(config_.string(), std::ios::trunc);
    const char* path = getenv("ALSA_CONFIG_PATH");
    // The variable replaces ALSA's default configuration path, so the base file must stay in the
    // list, ahead of ours.
    std::string base = path && *path ? path : "/usr/share/alsa/alsa.conf";
    setenv("ALSA_CONFIG_PATH", (base + ":" + config_.string()).c_str(), 1);
}

ExtraDevices::~ExtraDevices() {
    Set(0);
}

// Rebuilds the whole set: the old sinks are unloaded first because the new ones reuse their names
// from tv_extra_0 up. A count of 0 leaves an empty file.
void ExtraDevices::Set(int count) {
    for (const std::string& module : modules_) Shell("pactl unload-module " + module);
    modules_.clear();
    std::ofstream f(config_.string(), std::ios::trunc);
    for (int i = 0; i < count; ++i) {
        const std::string sink = "tv_extra_" + std::to_string(i);
        std::string id = Shell("pactl load-module module-null-sink sink_name=" + sink +
                               " sink_properties=device.description=Extra_" + std::to_string(i));
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty()) modules_.push_back(id);
        // The asym type makes each PCM an output on the sink and an input on its monitor; the hint
        // puts it in ALSA's device listing.
        f << "pcm.\"Extra " << i << "\" {\n  type asym\n  playback.pcm { type pulse device " << sink
          << " }\n  capture.pcm { type pulse device " << sink
          << ".monitor }\n  hint { show on description \"Extra " << i << "\" }\n}\n";
    }
}

void ExtraDevices::Touch() {
    // Null times set the access and modification times to now; the contents, and so the devices,
    // stay the same.
    utimensat(AT_FDCWD, config_.c_str(), nullptr, 0);
}

}  // namespace benchsupport
