// The stress driver, on the audio rig.
//
//   tonvela_stress random [seconds]   eight host threads call random exports with valid and
//                                     invalid arguments and destroy their windows, while one more
//                                     uninitialises and restarts the module now and then and
//                                     another hurts the rig's server: stops it for a while
//                                     (SIGSTOP, SIGCONT), kills and restarts it, unloads and loads
//                                     the handset's sink again (60 s unless told)
//   tonvela_stress soak [seconds]     the same for longer (15 min unless told)
//   tonvela_stress cycles [plays] [records]
//                                     play/stop and record/stop cycles (1000 and 200 unless told):
//                                     no heap, descriptor or thread growth
//
// Every call is bounded by the watchdog (35 s), every stop by the stop's own bound, and the
// volume calls and PhoneRecordFile by theirs. Meanwhile the module is never left playing or
// recording without a thread that will end it. Every mode ends
// with no thread of the library left, no descriptor more than before the first module, no module
// context alive and no sink-input or source-output of this process on the rig. Exit status 0 when
// clean.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "playback/sound_player.h"
#include "record/sound_recorder.h"
#include "stress/resources.h"
#include "stress/watchdog.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
using namespace tvstress;
namespace fs = std::filesystem;

constexpr int kCallLimitMs = 35000;
// A cycle slower than this is reported; all cycles together stop after the budget.
constexpr int kSlowCycleMs = 3000;
constexpr int kCyclesBudgetS = 420;
constexpr int kHostThreads = 8;
// A stop returns within kStreamStopBoundMs and a short handshake, whatever the server does.
constexpr int kStopLimitMs = 3500;
// A device call caught in the moment the server stops gives its open up after about 3 s, after
// at most one idle poll that did the same; every other one fails within about a second.
constexpr int kDeviceCallLimitMs = 8000;
// How long the module may be playing or recording without a thread that will end it: an open or a
// recording set-up between its claim of the mode and its thread's start, and an end between the
// thread's last step and the mode's return to idle, take far less.
constexpr int kOwnerlessLimitMs = 3000;

std::atomic<int> g_failures{0};
std::mutex g_printMutex;

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(g_printMutex);
    if (g_failures.fetch_add(1) < 40) std::fprintf(stderr, "stress: FAIL %s\n", what.c_str());
}

void Check(bool ok, const char* call, const std::string& what) {
    if (!ok) Fail(std::string(call) + ": " + what);
}

std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) out.push_back(c);  // the paths here are ASCII
    return out;
}

// The handset's name and a few that are not.
const char16_t* const kNames[] = {u"QUIVEK USB PHONE", u"QUIVEK USB PHONE",  u"QUIVEK USB PHONE",
                                  u"quivek usb phone", u"QUIVEK USB PHONE ", u"QUIVEK"};

struct Paths {
    std::vector<std::u16string> play;    // playable and unplayable files
    std::vector<std::u16string> record;  // good and bad recording paths
    fs::path folder;
};

Paths MakePaths() {
    using tvtest::FixtureKind;
    Paths p;
    p.folder = fs::temp_directory_path() / ("tonvela-stress-" + std::to_string(getpid()));
    fs::create_directories(p.folder);
    for (FixtureKind k : {FixtureKind::WavU8Mono8k, FixtureKind::WavS16Stereo44k,
                          FixtureKind::Mp3WithCover, FixtureKind::Opus, FixtureKind::TruncatedMp3,
                          FixtureKind::Empty, FixtureKind::RandomBytes, FixtureKind::NoAudio}) {
        p.play.push_back(Utf16(tvtest::FixturePath(k)));
    }
    p.play.push_back(Utf16((p.folder / "missing.wav").string()));
    p.play.push_back(Utf16(p.folder.string()));  // a directory
    p.play.push_back(Utf16("/" + std::string(600, 'a') + ".wav"));
    for (const char* name : {"rec.wav", "rec.mp3", "rec.ogg", "rec.flac", "rec.noext", "rec"}) {
        p.record.push_back(Utf16((p.folder / name).string()));
    }
    p.record.push_back(Utf16((p.folder / "no-such-folder" / "rec.wav").string()));
    p.record.push_back(Utf16(p.folder.string()));
    p.record.push_back(u"");
    return p;
}

// ---- random calls ------------------------------------------------------------------------

struct Shared {
    Paths paths;
    std::atomic<TvPlayer*> player{nullptr};      // the last handle any thread was given
    std::atomic<TvRecorder*> recorder{nullptr};  // likewise
    std::atomic<TvWindow> window{nullptr};       // some thread's window, maybe destroyed since
    void* dangling = nullptr;                    // freed memory
    std::atomic<bool> stop{false};
};

struct Worker {
    Shared& shared;
    CallSlot& slot;
    std::mt19937 rng;
    std::vector<TvWindow> windows;

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool Chance(int percent) { return Pick(100) < percent; }

    TvWindow AnyWindow() {
        switch (Pick(4)) {
            case 0:
                return nullptr;
            case 1:
                return shared.window.load();
            default:
                return windows.empty() ? nullptr : windows[Pick(static_cast<int>(windows.size()))];
        }
    }
    TvPlayer* AnyPlayer() {
        switch (Pick(8)) {
            case 0:
                return nullptr;
            case 1:
                return static_cast<TvPlayer*>(shared.dangling);
            case 2:
                return reinterpret_cast<TvPlayer*>(static_cast<uintptr_t>(rng()) | 1);
            default:
                return shared.player.load();
        }
    }
    TvRecorder* AnyRecorder() {
        switch (Pick(8)) {
            case 0:
                return nullptr;
            case 1:
                return static_cast<TvRecorder*>(shared.dangling);
            case 2:
                return reinterpret_cast<TvRecorder*>(static_cast<uintptr_t>(Pick(1000)));
            default:
                return shared.recorder.load();
        }
    }
    unsigned AnyVolume() {
        const unsigned edges[] = {0u, 1u, 65535u, 65536u, 0xFFFFFFFFu, 0x80000000u};
        return Chance(30) ? edges[Pick(6)] : static_cast<unsigned>(Pick(65536));
    }
    void Drain() {
        for (TvWindow w : windows) {
            TvMessage m;
            while (TvWindowGetMessage(w, 0, &m) == 1) {
                Check(m.message == MsgStreamFinished || m.message == MsgVolumeChanged ||
                          m.message == MsgMuted,
                      "TvWindowGetMessage", "message " + std::to_string(m.message));
            }
        }
    }
};

std::atomic<int64_t> g_longestStopNs{0};
std::atomic<int64_t> g_longestDeviceCallNs{0};

// A call that began at startNs is within limitMs; `longest` keeps the longest of its kind.
void CheckBound(std::atomic<int64_t>& longest, int limitMs, const char* call, int64_t startNs) {
    int64_t took = NowNs() - startNs;
    for (int64_t seen = longest; took > seen;) {
        if (longest.compare_exchange_weak(seen, took)) break;
    }
    Check(took <= int64_t{limitMs} * 1000000, call,
          "took " + std::to_string(took / 1000000) + " ms");
}

void CheckStopBound(const char* call, int64_t startNs) {
    CheckBound(g_longestStopNs, kStopLimitMs, call, startNs);
}

// The calls that open the audio devices on the host's thread while no stream runs: even with the
// server stopped they fail within about a second, after the wait for the idle poll.
bool OpensDevices(const std::string& call) {
    static const std::set<std::string> kCalls = {
        "PhoneRecordFile", "GetPhoneVolume", "SetPhoneVolume", "SetDefaultAudioVolum",
        "GetMicVolume",    "SetMicVolume",   "GetPhoneMute",   "MutePhone"};
    return kCalls.count(call) > 0;
}

bool IsOneOf(int r, std::initializer_list<int> allowed) {
    for (int a : allowed)
        if (r == a) return true;
    return false;
}

struct Op {
    const char* name;
    int weight;
    std::function<void(Worker&)> run;
};

const std::vector<Op>& Ops() {
    static const std::vector<Op> ops = {
        {"PhoneOpenSoundFile", 6,
         [](Worker& w) {
             const auto& paths = w.shared.paths.play;
             const char16_t* path =
                 w.Chance(5) ? nullptr : paths[w.Pick(static_cast<int>(paths.size()))].c_str();
             int error = 99;
             TvPlayer* p =
                 PhoneOpenSoundFile(path, w.Pick(3), w.Chance(5) ? nullptr : &error, w.AnyWindow());
             if (p) w.shared.player = p;
             if (error != 99) {
                 Check(IsOneOf(error, {0, -1, -2}), "PhoneOpenSoundFile",
                       "error " + std::to_string(error));
                 Check((p != nullptr) == (error == 0), "PhoneOpenSoundFile",
                       "a handle with error " + std::to_string(error));
             }
         }},
        {"PhonePlaySoundFile", 6, [](Worker& w) { PhonePlaySoundFile(w.AnyPlayer()); }},
        {"PausePlay", 3,
         [](Worker& w) {
             int r = PausePlay(w.AnyPlayer());
             Check(IsOneOf(r, {0, -2}), "PausePlay", std::to_string(r));
         }},
        {"ResumePlay", 3,
         [](Worker& w) {
             int r = ResumePlay(w.AnyPlayer());
             Check(IsOneOf(r, {0, -2}), "ResumePlay", std::to_string(r));
         }},
        {"GetCurPos", 3,
         [](Worker& w) {
             int64_t pos = -7;
             bool give = !w.Chance(10);
             int r = GetCurPos(w.AnyPlayer(), give ? &pos : nullptr);
             Check(IsOneOf(r, {0, -1, -2}), "GetCurPos", std::to_string(r));
             if (r == 0 && give) Check(pos >= 0, "GetCurPos", "position " + std::to_string(pos));
         }},
        {"SetCurPos", 3,
         [](Worker& w) {
             const int64_t targets[] = {0, 500, 1500, -1, INT64_MAX, INT64_MIN, 3000};
             int r = SetCurPos(w.AnyPlayer(), targets[w.Pick(7)]);
             Check(IsOneOf(r, {0, -2, -13}), "SetCurPos", std::to_string(r));
         }},
        {"GetDuration", 3,
         [](Worker& w) {
             int64_t d = -7;
             bool give = !w.Chance(10);
             int r = GetDuration(w.AnyPlayer(), give ? &d : nullptr);
             Check(IsOneOf(r, {0, -1, -2, -13}), "GetDuration", std::to_string(r));
             if (r == 0) Check(d > 0, "GetDuration", "duration " + std::to_string(d));
         }},
        {"PhoneStopPlay", 4,
         [](Worker& w) {
             int64_t start = NowNs();
             PhoneStopPlay(w.AnyPlayer());
             CheckStopBound("PhoneStopPlay", start);
         }},
        {"PhoneRecordFile", 3,
         [](Worker& w) {
             const auto& paths = w.shared.paths.record;
             const char16_t* path =
                 w.Chance(5) ? nullptr : paths[w.Pick(static_cast<int>(paths.size()))].c_str();
             const int rates[] = {8000, 16000, 44100, 48000, 0, -8000};
             const int channels[] = {1, 2, 0, 3, -1};
             int error = 99;
             TvRecorder* r = PhoneRecordFile(path, rates[w.Pick(6)], channels[w.Pick(5)], 0,
                                             w.Chance(5) ? nullptr : &error);
             if (r) w.shared.recorder = r;
             Check(r == nullptr || error == 99, "PhoneRecordFile", "error set on success");
             if (!r && error != 99) {
                 Check(IsOneOf(error, {-1, -2}), "PhoneRecordFile",
                       "error " + std::to_string(error));
             }
         }},
        {"PhoneStopRecord", 3,
         [](Worker& w) {
             int64_t start = NowNs();
             PhoneStopRecord(w.AnyRecorder());
             CheckStopBound("PhoneStopRecord", start);
         }},
        {"GetPhoneVolume", 2,
         [](Worker& w) {
             int a = 0, b = 0;
             int r = GetPhoneVolume(w.Chance(10) ? nullptr : &a, &b);
             Check(IsOneOf(r, {0, -1, -2}), "GetPhoneVolume", std::to_string(r));
             if (r == 0) Check(a <= 65535 && b <= 65535, "GetPhoneVolume", "out of range");
         }},
        {"SetPhoneVolume", 1,
         [](Worker& w) {
             int r = SetPhoneVolume(w.AnyVolume(), w.AnyVolume());
             Check(IsOneOf(r, {0, -2}), "SetPhoneVolume", std::to_string(r));
         }},
        {"SetDefaultAudioVolum", 1,
         [](Worker& w) {
             int r = SetDefaultAudioVolum(w.AnyVolume(), w.AnyVolume());
             Check(IsOneOf(r, {0, -2}), "SetDefaultAudioVolum", std::to_string(r));
         }},
        {"GetMicVolume", 2,
         [](Worker& w) {
             int v = 0;
             int r = GetMicVolume(w.Chance(10) ? nullptr : &v);
             Check(IsOneOf(r, {0, -1, -2}), "GetMicVolume", std::to_string(r));
         }},
        {"SetMicVolume", 1,
         [](Worker& w) {
             int r = SetMicVolume(w.AnyVolume());
             Check(IsOneOf(r, {0, -2}), "SetMicVolume", std::to_string(r));
         }},
        {"GetPhoneMute", 2,
         [](Worker&) {
             int r = GetPhoneMute();
             Check(IsOneOf(r, {0, 1, -1}), "GetPhoneMute", std::to_string(r));
         }},
        {"MutePhone", 1, [](Worker& w) { MutePhone(w.Chance(30) ? 1 : 0); }},
        {"GetVolumeMax", 1,
         [](Worker&) { Check(GetVolumeMax() == 65535, "GetVolumeMax", "not 65535"); }},
        {"device flags", 1,
         [](Worker& w) {
             int flag = w.Pick(4) - 1;
             int r = 0;
             switch (w.Pick(4)) {
                 case 0:
                     r = PhoneSetCurInputDevice(flag);
                     break;
                 case 1:
                     r = PhoneSetCurOutputDevice(flag);
                     break;
                 case 2:
                     r = PhoneSetDefaultInputDevice(flag);
                     break;
                 default:
                     r = PhoneSetDefaultOutputDevice(flag);
                     break;
             }
             Check(r == flag, "device flag", "returned " + std::to_string(r));
         }},
        {"SetAudMessageHandle", 2,
         [](Worker& w) {
             TvWindow win = w.AnyWindow();
             Check(SetAudMessageHandle(win) == win, "SetAudMessageHandle", "not its argument");
         }},
        {"TvWindowCreate", 2,
         [](Worker& w) {
             if (w.windows.size() >= 4) return;
             if (TvWindow win = TvWindowCreate()) {
                 w.windows.push_back(win);
                 w.shared.window = win;
             }
         }},
        {"TvWindowDestroy", 2,
         [](Worker& w) {
             if (w.windows.empty()) return;
             size_t i = static_cast<size_t>(w.Pick(static_cast<int>(w.windows.size())));
             TvWindowDestroy(w.windows[i]);  // the shared slot may still name it: a dead window
             w.windows.erase(w.windows.begin() + static_cast<long>(i));
         }},
        {"TvWindowGetMessage", 2, [](Worker& w) { w.Drain(); }},
    };
    return ops;
}

void HostThread(Shared& shared, CallSlot& slot, unsigned seed) {
    Worker w{shared, slot, std::mt19937(seed), {}};
    const std::vector<Op>& ops = Ops();
    int total = 0;
    for (const Op& op : ops) total += op.weight;
    while (!shared.stop) {
        int pick = w.Pick(total);
        const Op* op = &ops[0];
        for (const Op& o : ops) {
            if (pick < o.weight) {
                op = &o;
                break;
            }
            pick -= o.weight;
        }
        const int64_t start = NowNs();
        {
            CallScope scope(slot, op->name);
            op->run(w);
        }
        if (OpensDevices(op->name)) {
            CheckBound(g_longestDeviceCallNs, kDeviceCallLimitMs, op->name, start);
        }
        if (w.Chance(20)) std::this_thread::sleep_for(std::chrono::milliseconds(w.Pick(20)));
    }
    for (TvWindow win : w.windows) TvWindowDestroy(win);
}

// Every module context the run made: once all is over, none may be alive (a monitor thread left
// waiting would keep its context).
std::mutex g_contextsMutex;
std::vector<std::weak_ptr<ModuleContext>> g_contexts;

void NoteContext() {
    std::lock_guard<std::mutex> hold(g_contextsMutex);
    if (ModuleRef ctx = ModuleAcquire()) g_contexts.push_back(ctx);
}

std::atomic<int64_t> g_longestUninitNs{0};

void RestartThread(Shared& shared, CallSlot& slot, unsigned seed, TvWindow window) {
    std::mt19937 rng(seed);
    while (!shared.stop) {
        int pauseMs = std::uniform_int_distribution<int>(300, 3000)(rng);
        for (int waited = 0; waited < pauseMs && !shared.stop; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (shared.stop) break;
        {
            CallScope scope(slot, "UninitPhoneAudModule");
            int64_t start = NowNs();
            UninitPhoneAudModule();
            int64_t took = NowNs() - start;
            if (took > g_longestUninitNs) g_longestUninitNs = took;
        }
        {
            CallScope scope(slot, "InitPhoneAudModule");
            Check(InitPhoneAudModule(window) == 1, "InitPhoneAudModule", "not 1");
            NoteContext();
        }
        const char16_t* name = kNames[rng() % (sizeof kNames / sizeof kNames[0])];
        CallScope scope(slot, "PhoneSetDeviceProp");
        int r = PhoneSetDeviceProp(name);
        Check(IsOneOf(r, {0, -17}), "PhoneSetDeviceProp", std::to_string(r));
    }
}

// ---- faults of the audio server ----------------------------------------------------------

void Pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    tvtest::RunProcess(argv, 5000);
}

// The module of the handset's sink, from the server's list.
std::string HandsetSinkModule() {
    tvtest::ProcessResult r = tvtest::RunProcess({"pactl", "list", "short", "modules"}, 5000);
    std::istringstream lines(r.output);
    std::string line;
    const std::string wanted = std::string("sink_name=") + tvtest::kHandsetSink + " ";
    while (std::getline(lines, line)) {
        if (line.find("module-null-sink") != std::string::npos &&
            (line + " ").find(wanted) != std::string::npos) {
            return line.substr(0, line.find_first_of(" \t"));
        }
    }
    return "";
}

// Brings the rig back to its start state after a fault; false when it does not answer.
bool RigBack() {
    std::string why = tvtest::EnsureRig();
    if (!why.empty()) {
        Fail("the rig does not come back: " + why);
        return false;
    }
    try {
        tvtest::ResetRig();
    } catch (const std::exception& e) {
        Fail(std::string("the rig does not reset: ") + e.what());
        return false;
    }
    return true;
}

struct FaultCounts {
    std::atomic<int> frozen{0}, killed{0}, sinkReloaded{0};
};

void FaultThread(Shared& shared, unsigned seed, FaultCounts& counts) {
    std::mt19937 rng(seed);
    auto pause = [&](int fromMs, int toMs) {
        int ms = std::uniform_int_distribution<int>(fromMs, toMs)(rng);
        for (int waited = 0; waited < ms && !shared.stop; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    while (!shared.stop) {
        pause(2000, 6000);
        if (shared.stop) break;
        const pid_t pid = tvtest::RigServerPid();
        switch (rng() % 3) {
            case 0:  // a hung server, for longer than a stop's bound now and then
                if (pid > 0 && kill(pid, SIGSTOP) == 0) {
                    ++counts.frozen;
                    int ms = std::uniform_int_distribution<int>(500, 5000)(rng);
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    kill(pid, SIGCONT);
                }
                break;
            case 1:  // a crash, and a new server
                if (pid > 0 && kill(pid, SIGKILL) == 0) {
                    ++counts.killed;
                    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    pause(200, 1500);
                    RigBack();
                }
                break;
            default: {  // the handset unplugged and plugged in again
                std::string module = HandsetSinkModule();
                if (module.empty()) break;
                ++counts.sinkReloaded;
                Pactl({"unload-module", module});
                pause(300, 2000);
                Pactl({"load-module", "module-null-sink",
                       std::string("sink_name=") + tvtest::kHandsetSink, "rate=48000", "channels=2",
                       std::string("sink_properties='device.description=\"") +
                           tvtest::kHandsetSinkDescription + "\"'"});
                // The rig's keepalive reader of the sink's monitor went with it.
                RigBack();
                break;
            }
        }
    }
}

// ---- the mode's owner --------------------------------------------------------------------

// True when the module's mode has a thread that will end it, or a host that holds the handle
// which ends it: playing with a player that is not started yet (the host's to play or stop) or
// whose thread runs; recording with a recorder whose thread runs.
bool ModeOwned(int32_t mode) {
    if (mode == ModePlaying) {
        PlayerRef p = PlayerAcquireCurrent();
        return p && (p->state == PlayerNotStarted || p->threadAlive == 1);
    }
    if (mode == ModeRecording) {
        RecorderRef r = RecorderCurrent();
        return r && (r->running != 0 || !r->threadOwned);
    }
    return true;
}

// Samples the module every 50 ms: a mode without an owner for kOwnerlessLimitMs is a failure.
void OwnerThread(Shared& shared) {
    int64_t ownerlessSince = 0;
    const void* ownerlessContext = nullptr;
    int32_t ownerlessMode = -1;
    while (!shared.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ModuleRef ctx = ModuleAcquire();
        int32_t mode = ctx ? ctx->mode.load() : ModeIdle;
        bool owned = !ctx || ModeOwned(mode);
        if (owned || ctx.get() != ownerlessContext || mode != ownerlessMode) {
            ownerlessSince = owned ? 0 : NowNs();
            ownerlessContext = owned ? nullptr : ctx.get();
            ownerlessMode = owned ? -1 : mode;
            continue;
        }
        if (NowNs() - ownerlessSince > int64_t{kOwnerlessLimitMs} * 1000000) {
            Fail(std::string("the module has been ") +
                 (mode == ModePlaying ? "playing" : "recording") + " for " +
                 std::to_string(kOwnerlessLimitMs) + " ms without a thread to end it");
            ownerlessSince = NowNs();
        }
    }
}

// ---- the end of a run --------------------------------------------------------------------

// Ends whatever the last handles still run, as a host would on exit, and uninitialises.
void EndEverything(Shared& shared, CallSlot& slot, TvWindow window) {
    CallScope scope(slot, "the final stops");
    InitPhoneAudModule(window);
    NoteContext();
    PhoneSetDeviceProp(tvtest::kHandsetDevice16);
    PhoneStopPlay(shared.player.load());
    PhoneStopRecord(shared.recorder.load());
    UninitPhoneAudModule();
}

int AliveContexts() {
    std::lock_guard<std::mutex> hold(g_contextsMutex);
    int alive = 0;
    for (const auto& weak : g_contexts) alive += !weak.expired();
    return alive;
}

// Waits (bounded) until the process has no more threads and descriptors than at the baselines,
// taken with the endpoint services' loop running, and no module context is alive; then checks
// the rig for streams of this process.
void CheckNothingLeft(int baselineThreads, int baselineFds) {
    auto clean = [&] {
        return ThreadCount() <= baselineThreads && OpenFds() <= baselineFds && AliveContexts() == 0;
    };
    for (int i = 0; i < 200 && !clean(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int threads = ThreadCount();
    Check(threads <= baselineThreads, "the end",
          std::to_string(threads - baselineThreads) + " threads left: " + ThreadNames());
    int fds = OpenFds();
    Check(fds <= baselineFds, "the end",
          std::to_string(fds - baselineFds) + " descriptors more than before the first module");
    int alive = AliveContexts();
    Check(alive == 0, "the end", std::to_string(alive) + " module contexts alive");
    int mine = 0;
    for (const tvtest::Stream& s : tvtest::SinkInputs()) mine += s.pid == getpid();
    Check(mine == 0, "the end", std::to_string(mine) + " sink-inputs of this process left");
    mine = 0;
    for (const tvtest::Stream& s : tvtest::SourceOutputs())
        mine += s.pid == getpid() && s.mediaName != tvtest::kCaptureMediaName;
    Check(mine == 0, "the end", std::to_string(mine) + " source-outputs of this process left");
}

// One module first: the endpoint services' PulseAudio loop, which lives for the process, runs
// before the baselines are taken.
void StartEndpointLoop() {
    InitPhoneAudModule(nullptr);
    PhoneSetDeviceProp(tvtest::kHandsetDevice16);
    int ignored = 0;
    GetMicVolume(&ignored);
    UninitPhoneAudModule();
}

int RunRandom(int seconds) {
    Shared shared;
    shared.paths = MakePaths();
    void* block = std::malloc(64);
    shared.dangling = block;
    std::free(block);

    StartEndpointLoop();
    const int baselineThreads = ThreadCount();  // main, the watchdog and that loop
    const int baselineFds = OpenFds();
    const size_t baselineResident = ResidentBytes();
    TvWindow moduleWindow = TvWindowCreate();
    InitPhoneAudModule(moduleWindow);
    NoteContext();
    PhoneSetDeviceProp(tvtest::kHandsetDevice16);

    std::vector<std::thread> threads;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::fprintf(stderr, "stress: random calls for %d s, seed %u\n", seconds, seed);
    const int64_t start = NowNs();
    static const char* const names[kHostThreads] = {"host 1", "host 2", "host 3", "host 4",
                                                    "host 5", "host 6", "host 7", "host 8"};
    for (int i = 0; i < kHostThreads; ++i) {
        CallSlot& slot = WatchdogSlot(names[i]);
        threads.emplace_back(HostThread, std::ref(shared), std::ref(slot), seed + i);
    }
    CallSlot& restartSlot = WatchdogSlot("restarter");
    threads.emplace_back(RestartThread, std::ref(shared), std::ref(restartSlot), seed + 99,
                         moduleWindow);
    FaultCounts faults;
    threads.emplace_back(FaultThread, std::ref(shared), seed + 199, std::ref(faults));
    threads.emplace_back(OwnerThread, std::ref(shared));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    shared.stop = true;
    for (std::thread& t : threads) t.join();
    const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
    CallTotals totals = WatchdogTotals();

    RigBack();
    CallSlot& endSlot = WatchdogSlot("main");
    EndEverything(shared, endSlot, moduleWindow);
    TvWindowDestroy(moduleWindow);
    CheckNothingLeft(baselineThreads, baselineFds);
    const size_t endResident = ResidentBytes();
    std::printf(
        "stress: resident memory of its own %.1f MB before the first module, %.1f MB "
        "after the last Uninit (%.1f MB shared; %.1f MB of heap in use)\n",
        static_cast<double>(baselineResident) / 1e6, static_cast<double>(endResident) / 1e6,
        static_cast<double>(ResidentBytesOf("RssShmem:")) / 1e6,
        static_cast<double>(HeapBytes()) / 1e6);
    std::printf("stress: %" PRIu64
                " calls in %.1f s (%.0f calls/s); longest call %.1f ms (%s on %s); longest stop "
                "%.1f ms; longest device call %.1f ms; longest Uninit %.1f ms; faults: %d stopped "
                "servers, %d killed, %d sink reloads\n",
                totals.calls, elapsed, static_cast<double>(totals.calls) / elapsed,
                static_cast<double>(totals.longestNs) / 1e6, totals.longestCall.c_str(),
                totals.longestThread.c_str(), static_cast<double>(g_longestStopNs) / 1e6,
                static_cast<double>(g_longestDeviceCallNs) / 1e6,
                static_cast<double>(g_longestUninitNs) / 1e6, faults.frozen.load(),
                faults.killed.load(), faults.sinkReloaded.load());
    fs::remove_all(shared.paths.folder);
    return 0;
}

// ---- cycles ------------------------------------------------------------------------------

// Waits (bounded) until the module has published a stream: the playback or recording really
// reached the device.
bool WaitForStream(int timeoutMs) {
    const int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (NowNs() < end) {
        if (ModuleRef ctx = ModuleAcquire(); ctx && ctx->activeStream.load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Where one cycle's time went: a slow cycle is reported at once (stderr is unbuffered), so a run
// that a test runner kills still says which call was slow.
struct CycleTimer {
    CycleTimer(const char* kind, int index) : kind(kind), index(index) {}
    CycleTimer(const CycleTimer&) = delete;
    CycleTimer& operator=(const CycleTimer&) = delete;
    const char* kind;
    int index;
    int64_t start = NowNs();
    int64_t mark = start;
    std::string steps;
    void Step(const char* name) {
        const int64_t now = NowNs();
        steps += " " + std::string(name) + " " + std::to_string((now - mark) / 1000000) + " ms";
        mark = now;
    }
    ~CycleTimer() {
        const int64_t totalMs = (NowNs() - start) / 1000000;
        if (totalMs >= kSlowCycleMs) {
            std::fprintf(stderr, "stress: %s cycle %d took %" PRId64 " ms:%s\n", kind, index,
                         totalMs, steps.c_str());
        }
    }
};

struct Snapshot {
    size_t heap;
    int fds;
    int threads;
};
Snapshot Take() {
    return {HeapBytes(), OpenFds(), ThreadCount()};
}

// Growth between two snapshots, checked with margins that a leak per cycle would pass quickly.
void CheckGrowth(const char* what, int cycles, const Snapshot& a, const Snapshot& b) {
    const double heapPerCycle =
        (static_cast<double>(b.heap) - static_cast<double>(a.heap)) / cycles;
    std::printf("stress: %s, %d cycles: heap %+.0f bytes (%+.1f per cycle), fds %+d, threads %+d\n",
                what, cycles, static_cast<double>(b.heap) - static_cast<double>(a.heap),
                heapPerCycle, b.fds - a.fds, b.threads - a.threads);
    // Caches of the audio stack may settle a little; a leak of a record per cycle does not.
    Check(heapPerCycle < 256, what,
          "heap grows " + std::to_string(heapPerCycle) + " bytes a cycle");
    Check(b.fds - a.fds <= 2, what, "descriptors grow by " + std::to_string(b.fds - a.fds));
    Check(b.threads - a.threads <= 0, what,
          "threads grow by " + std::to_string(b.threads - a.threads));
}

int RunCycles(int plays, int records) {
    Paths paths = MakePaths();
    const std::u16string tone = Utf16(tvtest::FixturePath(tvtest::FixtureKind::WavS16Stereo44k));
    const std::u16string recordPath = Utf16((paths.folder / "cycle.wav").string());
    StartEndpointLoop();
    const int baselineThreads = ThreadCount();
    const int baselineFds = OpenFds();
    CallSlot& slot = WatchdogSlot("main");
    InitPhoneAudModule(nullptr);
    NoteContext();
    PhoneSetDeviceProp(tvtest::kHandsetDevice16);

    auto play = [&](int i) {
        CycleTimer timer("play", i);
        int error = 0;
        TvPlayer* p;
        {
            CallScope scope(slot, "PhoneOpenSoundFile");
            p = PhoneOpenSoundFile(tone.c_str(), 0, &error, nullptr);
        }
        timer.Step("open");
        if (!p)
            return Fail("play cycle " + std::to_string(i) + ": open gave " + std::to_string(error));
        {
            CallScope scope(slot, "PhonePlaySoundFile");
            PhonePlaySoundFile(p);
        }
        timer.Step("play");
        if (!WaitForStream(5000)) Fail("play cycle " + std::to_string(i) + ": no stream");
        timer.Step("stream");
        CallScope scope(slot, "PhoneStopPlay");
        PhoneStopPlay(p);
        timer.Step("stop");
    };
    auto record = [&](int i) {
        CycleTimer timer("record", i);
        int error = 0;
        TvRecorder* r;
        {
            CallScope scope(slot, "PhoneRecordFile");
            r = PhoneRecordFile(recordPath.c_str(), 8000, 1, 0, &error);
        }
        timer.Step("open");
        if (!r)
            return Fail("record cycle " + std::to_string(i) + ": gave " + std::to_string(error));
        if (!WaitForStream(5000)) Fail("record cycle " + std::to_string(i) + ": no stream");
        timer.Step("stream");
        CallScope scope(slot, "PhoneStopRecord");
        PhoneStopRecord(r);
        timer.Step("stop");
    };
    // Well inside the test runner's limit, so that a run this slow ends with its own report.
    const int64_t deadline = NowNs() + static_cast<int64_t>(kCyclesBudgetS) * 1000000000;
    auto inTime = [&](const char* what) {
        if (NowNs() < deadline) return true;
        Fail(std::string(what) + " cycles did not finish within " + std::to_string(kCyclesBudgetS) +
             " s");
        return false;
    };

    const int64_t start = NowNs();
    // The first cycles fill the audio stack's caches; growth is measured after them.
    const int warm = 20;
    for (int i = 0; i < warm && g_failures < 10; ++i) play(i);
    Snapshot before = Take();
    int done = 0;
    for (; done < plays && g_failures < 10 && inTime("play"); ++done) play(done);
    if (done == plays) CheckGrowth("play/stop", plays, before, Take());
    for (int i = 0; i < warm / 2 && g_failures < 10; ++i) record(i);
    before = Take();
    done = 0;
    for (; done < records && g_failures < 10 && inTime("record"); ++done) record(done);
    if (done == records) CheckGrowth("record/stop", records, before, Take());
    const double elapsed = static_cast<double>(NowNs() - start) / 1e9;

    UninitPhoneAudModule();
    CheckNothingLeft(baselineThreads, baselineFds);
    CallTotals totals = WatchdogTotals();
    std::printf("stress: %d play and %d record cycles in %.1f s; longest call %.1f ms (%s)\n",
                plays + warm, records + warm / 2, elapsed,
                static_cast<double>(totals.longestNs) / 1e6, totals.longestCall.c_str());
    fs::remove_all(paths.folder);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    // A run killed by the test runner still shows the lines printed up to then.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "random";
    std::string rig = tvtest::EnsureRig();
    if (!rig.empty()) {
        std::fprintf(stderr, "stress: no rig: %s\n", rig.c_str());
        return 1;
    }
    tvtest::ResetRig();
    WatchdogStart(kCallLimitMs);
    if (mode == "random") {
        RunRandom(argc > 2 ? std::atoi(argv[2]) : 60);
    } else if (mode == "soak") {
        RunRandom(argc > 2 ? std::atoi(argv[2]) : 900);
    } else if (mode == "cycles") {
        RunCycles(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 200);
    } else {
        std::fprintf(
            stderr,
            "usage: tonvela_stress random [seconds] | soak [seconds] | cycles [plays] [records]\n");
        return 2;
    }
    WatchdogStop();
    tvtest::ResetRig();
    std::fflush(stdout);
    if (g_failures > 0) {
        std::fprintf(stderr, "stress: %d failures\n", g_failures.load());
        return 1;
    }
    return 0;
}
