/*
 * Exercises the module's shared context, its monitor thread and the handshake between a mode
 * change and that thread. Init creates the context, naming the handset starts the monitor,
 * ModuleSetMode changes the mode and waits for the monitor's acknowledgement, and Uninit ends the
 * monitor and drops the context. CountingPoll stands in for the idle poll and records its progress
 * in globals, which lets a test place a mode change in the middle of a poll. Those globals outlive
 * a test, so the fixture resets them and unloads the module around each one. Time limits turn a
 * missing wait or a hang into a failure.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/module.h"
#include "port/sys.h"
#include "support/rig.h"
#include "tonvela.h"

namespace {
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds: 149.9 ms counts as 149 and fails a lower bound of 150. The
// steady clock keeps changes of the system time out of the measurements.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The kernel lists one directory entry for each thread of the process; names starting with a dot
// are "." and "..", which are not threads. Gives 0 if the listing cannot be opened.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Asks the condition before looking at the clock, so even a limit of 0 checks at least once, and
// again after each sleep. The condition may run many times; one with side effects has to allow for
// that.
template <typename F>
bool WaitUntil(int ms, F ready) {
    auto start = Clock::now();
    while (!ready()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A thread started and ended once: a sanitizer's runtime starts its own thread with the first.
void WarmUpThreads() {
    // Has to come before a test takes its baseline count, or the sanitizer's extra thread would
    // later look like a monitor left over.
    std::thread([] {}).join();
}

// Counts finished polls, while g_pollStarts holds one entry for each poll begun. The two agree
// exactly when no poll is under way.
std::atomic<int> g_polls{0};
std::atomic<int> g_pollMs{0};
std::atomic<bool> g_polling{false};
std::atomic<int> g_pollsOutsideIdle{0};
std::atomic<bool> g_pollHeld{false};  // a poll runs until the test lets it go
std::mutex g_pollStartsLock;
std::vector<Clock::time_point> g_pollStarts;

// Raises g_polling before anything else and lowers it last, after the finished count has gone up.
// A test that sees it fall can therefore rely on the start and the end of that poll both being
// recorded.
void CountingPoll(ModuleContext& ctx) {
    g_polling = true;
    {
        std::lock_guard<std::mutex> hold(g_pollStartsLock);
        g_pollStarts.push_back(Clock::now());
    }
    if (ctx.mode != ModeIdle) ++g_pollsOutsideIdle;
    // The delay is read once for each poll, so lowering g_pollMs shortens later polls but not one
    // already asleep.
    if (int ms = g_pollMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    while (g_pollHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++g_polls;
    g_polling = false;
}

class Module : public ::testing::Test {
  protected:
    void SetUp() override {
        g_polls = 0;
        g_pollMs = 0;
        g_pollsOutsideIdle = 0;
        {
            std::lock_guard<std::mutex> hold(g_pollStartsLock);
            g_pollStarts.clear();
        }
        g_monitorLastStepsDelayMs = 0;
        previousPoll_ = g_modulePoll.exchange(&CountingPoll);
    }
    void TearDown() override {
        // A held poll would keep the monitor from ending, so the hold is lifted before Uninit
        // waits for the thread, and the poll function is switched back only after that. gtest runs
        // TearDown after a failed ASSERT as well, so a test that stops halfway still releases its
        // poll.
        g_pollHeld = false;
        UninitPhoneAudModule();
        g_modulePoll = previousPoll_;
        g_modeChangeSlices = 600;
        g_monitorLastStepsDelayMs = 0;
    }
    // Initialised with the handset named; returns the context.
    ModuleRef Start(TvWindow window = nullptr) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(InitPhoneAudModule(window), 1);
        EXPECT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
        // This reference shares ownership. It keeps the context readable after Uninit has dropped
        // the module's own, but also keeps it from being freed until the test lets go.
        ModuleRef ctx = ModuleAcquire();
        EXPECT_TRUE(ctx && ctx->monitorRunning == 1);
        return ctx;
    }
    ModulePollFn previousPoll_ = nullptr;
};

TEST_F(Module, InitialState) {
    TvWindow w = TvWindowCreate();
    ASSERT_EQ(InitPhoneAudModule(w), 1);
    ModuleRef ctx = ModuleAcquire();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->mode, ModeIdle);
    EXPECT_EQ(ctx->lastPlaybackVolume, -1.0f);
    EXPECT_EQ(ctx->lastSessionVolume, -1.0f);
    EXPECT_EQ(ctx->window, w);
    // Init alone starts no monitor; that happens when PhoneSetDeviceProp accepts the handset's
    // name.
    EXPECT_EQ(ctx->monitorRunning, 0);
    TvWindow other = TvWindowCreate();
    EXPECT_EQ(SetAudMessageHandle(other), other);
    EXPECT_EQ(ctx->window, other);
    TvWindowDestroy(w);
    TvWindowDestroy(other);
}

TEST_F(Module, InertExportsAndNoContextResults) {
    EXPECT_EQ(fnTonvela(), 42);
    EXPECT_EQ(nTonvela, 0);
    CTonvela a;
    CTonvela b;
    EXPECT_EQ(&(a = b), &a);
    TvWindow w = reinterpret_cast<TvWindow>(uintptr_t{0x55});
    EXPECT_EQ(SetAudMessageHandle(w), w);  // no context: nothing stored, argument returned
    // Without a context even the exact handset name is refused.
    EXPECT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), TV_ERR_NOT_HANDSET);
    EXPECT_EQ(GetVolumeMax(), 65535);
}

TEST_F(Module, DeviceNameMustBeExactlyTheHandsets) {
    struct Case {
        const char* what;
        const char16_t* name;
        int result;
    };
    const Case cases[] = {
        {"exact", u"QUIVEK USB PHONE", 0},
        {"lower case", u"quivek usb phone", -17},
        {"trailing space", u"QUIVEK USB PHONE ", -17},
        {"suffix", u"QUIVEK USB PHONE 2", -17},
        {"prefix only", u"QUIVEK USB", -17},
        {"empty", u"", -17},
        {"null", nullptr, -17},
        {"non-ascii", u"QUIVEK USB PH\u00d6NE", -17},
        {"leading space", u" QUIVEK USB PHONE", -17},
    };
    for (const Case& c : cases) {
        // Each case needs its own Init, since a rejected name takes the context down with it.
        ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
        auto start = Clock::now();
        EXPECT_EQ(PhoneSetDeviceProp(c.name), c.result) << c.what;
        EXPECT_LT(MsSince(start), 5000) << c.what;
        ModuleRef ctx = ModuleAcquire();
        if (c.result == 0) {
            ASSERT_TRUE(ctx) << c.what;
            EXPECT_EQ(ctx->monitorRunning, 1) << c.what;
        } else {
            EXPECT_FALSE(ctx) << c.what << ": a rejected name leaves no context";
        }
        UninitPhoneAudModule();
        EXPECT_FALSE(ModuleAcquire());
    }
}

TEST_F(Module, HandshakeIsAcknowledgedByARunningMonitor) {
    ModuleRef ctx = Start();
    // Idle follows ModeMixerAccess on purpose: the monitor is parked in that mode and must wake up
    // to acknowledge the next one.
    for (int32_t mode : {ModePlaying, ModeIdle, ModeMixerAccess, ModeIdle, ModeRecording}) {
        auto start = Clock::now();
        ModuleSetMode(*ctx, mode);
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_EQ(ctx->mode, mode);
        EXPECT_TRUE(ModuleModeAcknowledged(*ctx));
    }
}

TEST_F(Module, ModeStaysSetWhenTheHandshakeTimesOut) {
    ModuleRef ctx = Start();
    // Four slices instead of the 600 that TearDown restores, so the timeout comes quickly. The 150
    // ms lower bound below amounts to at least 37.5 ms for a slice on average.
    g_modeChangeSlices = 4;
    g_pollHeld = true;
    ASSERT_TRUE(WaitUntil(5000, [] { return g_polling.load(); }));
    auto changeStart = Clock::now();
    // Runs on its own thread so the test can limit its wait. The future of std::async blocks in
    // its destructor until the call ends, so the held poll must be released before this scope is
    // left.
    auto change = std::async(std::launch::async, [&] { ModuleSetMode(*ctx, ModePlaying); });
    // Bounded so that a change waiting for the held poll fails instead of hanging.
    bool returned = change.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    long took = MsSince(changeStart);
    EXPECT_TRUE(returned) << "the change must give up after its slices";
    EXPECT_TRUE(g_polling) << "it gave up while the poll still ran";
    EXPECT_GE(took, 150) << "it waited its slices first";
    EXPECT_EQ(ctx->mode, ModePlaying);
    EXPECT_FALSE(ModuleModeAcknowledged(*ctx)) << "the poll is still running";
    // Comes before change.wait(): if the change were still waiting for the poll, the opposite
    // order would hang here.
    g_pollHeld = false;
    change.wait();
    EXPECT_TRUE(WaitUntil(3000, [&] { return ModuleModeAcknowledged(*ctx); }))
        << "the monitor acknowledges once the poll is over";
}

TEST_F(Module, ChangeDuringAPollReturnsOnlyAfterThePoll) {
    // Set before Start, because the monitor may begin its first poll as soon as it runs.
    g_pollMs = 400;  // every poll, the first included, is long enough to be caught in
    ModuleRef ctx = Start();
    auto start = Clock::now();
    while (!g_polling && MsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(g_polling);
    ModuleSetMode(*ctx, ModeMixerAccess);
    // Every poll that had started has ended, the one the change met included.
    EXPECT_FALSE(g_polling);
    size_t started;
    {
        std::lock_guard<std::mutex> hold(g_pollStartsLock);
        started = g_pollStarts.size();
    }
    EXPECT_GE(started, 1u);
    // A change that returned during a poll would show here as one more start than finishes, such
    // as 1 begun and 0 ended. No new poll can begin meanwhile, as the mode is no longer idle.
    EXPECT_EQ(static_cast<size_t>(g_polls.load()), started);
    EXPECT_EQ(g_pollsOutsideIdle, 0);
}

TEST_F(Module, ConcurrentModeChangesBothReturn) {
    ModuleRef ctx = Start();
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> done{0};
        std::thread a([&] {
            ModuleSetMode(*ctx, ModePlaying);
            ++done;
        });
        std::thread b([&] {
            ModuleSetMode(*ctx, ModeMixerAccess);
            ++done;
        });
        a.join();
        b.join();
        EXPECT_EQ(done, 2);
        int32_t mode = ctx->mode;
        // Either thread may write last, so both modes are right; what matters is that neither
        // waiter is left hanging in join.
        EXPECT_TRUE(mode == ModePlaying || mode == ModeMixerAccess);
        ModuleSetMode(*ctx, ModeIdle);
    }
}

TEST_F(Module, MonitorPollsAboutOnceASecondOnlyWhileIdle) {
    ModuleRef ctx = Start();
    ASSERT_TRUE(WaitUntil(10000, [] { return g_polls >= 3; })) << "an idle monitor polls";
    {
        // The monitor is still idle and may add a start time at any moment, which could move the
        // vector's storage during the loop.
        std::lock_guard<std::mutex> hold(g_pollStartsLock);
        for (size_t i = 1; i < g_pollStarts.size(); ++i) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(g_pollStarts[i] -
                                                                             g_pollStarts[i - 1]);
            // The interval aims at one second; the 100 ms of slack absorbs scheduling jitter
            // between two recorded starts.
            EXPECT_GE(gap.count(), 900) << "poll " << i << " came too soon";
        }
    }
    ModuleSetMode(*ctx, ModePlaying);
    // Read after ModuleSetMode has returned, when no idle poll can still be running. The 1500 ms
    // pause is longer than one interval, so a monitor that went on polling would be caught.
    int atPlay = g_polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_polls, atPlay);
    EXPECT_EQ(g_pollsOutsideIdle, 0);
}

TEST_F(Module, UninitEndsTheMonitorAndFreesTheContext) {
    ModuleRef ctx = Start();
    auto start = Clock::now();
    UninitPhoneAudModule();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(ModuleAcquire());
    EXPECT_EQ(ctx->monitorRunning, 0);
    EXPECT_EQ(ctx->mode, ModeShutdown);
    UninitPhoneAudModule();  // a second one does nothing
}

TEST_F(Module, UninitReturnsOnlyOnceTheMonitorThreadHasEnded) {
    // The thread clears monitorRunning and signals doneEvent before its last steps; Uninit must
    // not take either for the thread's end (a host may unload the library right after). Half the
    // rounds the thread is slow in those steps.
    WarmUpThreads();
    for (int round = 0; round < 40; ++round) {
        g_monitorLastStepsDelayMs = round % 2 ? 30 : 0;
        const int before = ThreadCount();
        ModuleRef ctx = Start();
        // A weak reference watches the context without keeping it alive. The test's own strong one
        // must go first, or expired() would stay false however well Uninit worked.
        std::weak_ptr<ModuleContext> weak = ctx;
        ctx.reset();
        UninitPhoneAudModule();
        // The monitor's last act is to let go of the context: alive, it still ran.
        ASSERT_TRUE(weak.expired()) << "round " << round << ": the monitor still runs";
        // A joined thread leaves the kernel's listing a moment after the join.
        EXPECT_TRUE(WaitUntil(200, [&] { return ThreadCount() == before; })) << "round " << round;
    }
}

TEST_F(Module, ConcurrentModeChangesNeverStrandTheMonitor) {
    // Two changes running at once: the end of one must not pass for the acknowledgement of the
    // other, or Uninit's Shutdown goes unseen and the monitor waits for ever on a freed context.
    WarmUpThreads();
    for (int round = 0; round < 60; ++round) {
        const int before = ThreadCount();
        ModuleRef ctx = Start();
        std::weak_ptr<ModuleContext> weak = ctx;
        std::atomic<bool> stop{false};
        // Each thread switches between its own mode and idle until told to stop, so two changes
        // overlap again and again. The lambda uses ctx by reference, which is why ctx is reset
        // only after both joins.
        auto churn = [&](int32_t mode) {
            while (!stop) {
                ModuleSetMode(*ctx, mode);
                ModuleSetMode(*ctx, ModeIdle);
            }
        };
        std::thread a(churn, ModePlaying);
        std::thread b(churn, ModeRecording);
        // Varies from 0 to 6 ms, so that Uninit meets the changes at different points; round 9
        // sleeps 2 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        auto start = Clock::now();
        UninitPhoneAudModule();
        long took = MsSince(start);
        // Set only after Uninit has returned, so Shutdown has to win against changes that are
        // still coming in.
        stop = true;
        a.join();
        b.join();
        ctx.reset();
        EXPECT_LT(took, 2000) << "round " << round;
        ASSERT_TRUE(weak.expired()) << "round " << round << ": the monitor keeps the context";
        EXPECT_TRUE(WaitUntil(200, [&] { return ThreadCount() == before; })) << "round " << round;
    }
}

TEST_F(Module, PlaybackEndNeverClearsTheNextPlaybacksWindow) {
    // The handler's handshake is slow (a poll runs); a host that opens at once, as soon as the
    // mode is idle, sets its window then: the ended playback must have taken its own before.
    TvWindow first = TvWindowCreate();
    TvWindow next = TvWindowCreate();
    ModuleRef ctx = Start();
    g_pollMs = 800;
    ASSERT_TRUE(WaitUntil(5000, [] { return g_polling.load(); }));
    {
        // Writes the mode directly under the lock, because ModuleSetMode would wait for the
        // running poll and the situation under test would be gone.
        up_lock_guard hold(ctx->lock);
        ctx->mode = ModePlaying;  // as by a claim whose handshake the poll outlasted
    }
    ctx->playbackWindow = first;
    int stream = 0;
    // The end handler waits for the slow poll to acknowledge idle, so it gets a thread of its own.
    // That leaves this thread free to act in the gap between the mode turning idle and the
    // handler's return.
    std::thread ending([&] { OnPlaybackEvent(&stream, PlayerEventEnd, 0); });
    ASSERT_TRUE(WaitUntil(5000, [&] { return ctx->mode == ModeIdle; }));
    ctx->playbackWindow = next;  // the next open, right after its claim
    ending.join();
    EXPECT_EQ(ctx->playbackWindow, next);
    TvMessage m{};
    // The tests expect 1 when a message was taken, 0 when there was none, and -1 for a destroyed
    // window.
    EXPECT_EQ(TvWindowGetMessage(first, 100, &m), 1) << "the ended playback's window";
    EXPECT_EQ(TvWindowGetMessage(next, 0, &m), 0) << "nothing for the next playback's window";
    g_pollMs = 0;
    UninitPhoneAudModule();
    TvWindowDestroy(first);
    TvWindowDestroy(next);
}

TEST_F(Module, NoMonitorMeansNoWait) {
    ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
    ModuleRef ctx = ModuleAcquire();
    auto start = Clock::now();
    // Nobody could acknowledge this change. If four slices take 150 ms or more, waiting out the
    // full 600 would take over 22 seconds, far beyond the limit of one second.
    ModuleSetMode(*ctx, ModePlaying);
    EXPECT_EQ(ctx->mode, ModePlaying);
    EXPECT_EQ(PhoneSetDeviceProp(u"wrong"), -17);
    EXPECT_LT(MsSince(start), 1000);
}

TEST_F(Module, MonitorThatCannotStartFails) {
    ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
    up_test_fail_thread_creates(1);
    EXPECT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), TV_ERR_FAILED);
    // Unlike a wrong name, a thread that fails to start leaves the context in place, so the host
    // can try again without another Init.
    ModuleRef ctx = ModuleAcquire();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->monitorRunning, 0);
    EXPECT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0) << "a later try may start it";
}

TEST_F(Module, SecondDevicePropStartsNoSecondThread) {
    ModuleRef ctx = Start();
    // Counted with the first monitor already running, so a second thread would raise the number.
    int threads = ThreadCount();
    EXPECT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
    EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(Module, SecondInitEndsTheFirstContextsMonitor) {
    ModuleRef first = Start();
    ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
    // The test still holds the first context, so its memory cannot be reused and the two pointers
    // are sure to differ.
    ModuleRef second = ModuleAcquire();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->monitorRunning, 0);
    EXPECT_EQ(second->mode, ModeIdle);
}

TEST_F(Module, HostsRacingInitDevicePropAndUninitLeaveNoMonitorUnjoined) {
    // Every monitor a PhoneSetDeviceProp starts is joined by the Uninit or Init that ends its
    // context, also when that end runs while the monitor is being started; a handle dropped with
    // its context is a thread never joined (and LeakSanitizer's report).
    WarmUpThreads();
    const int handles = up_test_thread_handles();
    std::atomic<int> wrong{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 8; ++h) {
        hosts.emplace_back([&wrong] {
            for (int cycle = 0; cycle < 100; ++cycle) {
                if (InitPhoneAudModule(nullptr) != 1) ++wrong;
                const int r = PhoneSetDeviceProp(tvtest::kHandsetDevice16);
                // TV_ERR_NOT_HANDSET is a fair result here: another host's Uninit can remove the
                // context between this host's Init and this call. Anything else but success counts
                // as wrong.
                if (r != TV_OK && r != TV_ERR_NOT_HANDSET) ++wrong;
                UninitPhoneAudModule();
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    UninitPhoneAudModule();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(up_test_thread_handles(), handles) << "monitor threads left unjoined";
}

TEST_F(Module, HandlersAfterUninitFindNoContext) {
    ModuleRef ctx = Start();
    UninitPhoneAudModule();
    int dummy = 0;
    EXPECT_EQ(OnPlaybackEvent(&dummy, PlayerEventProgress, 0), 0);
    EXPECT_EQ(OnPlaybackEvent(&dummy, PlayerEventEnd, 0), 0);
    EXPECT_EQ(OnRecordingEvent(&dummy, RecorderEventEnd, 0), 0);
    // With a live context a progress event stores its stream; the reference kept from before shows
    // that the late events no longer reach the old one.
    EXPECT_EQ(ctx->activeStream, nullptr);
}

TEST_F(Module, PlaybackEndPostsOnlyWhenNotStoppedByTheHost) {
    struct Case {
        // Passed as the event's last argument; 1 means the host stopped the playback itself and
        // gets no message about its end.
        int stop;
        bool posted;
    };
    for (Case c : {Case{0, true}, Case{1, false}}) {
        TvWindow moduleWindow = TvWindowCreate();
        TvWindow playbackWindow = TvWindowCreate();
        ModuleRef ctx = Start(moduleWindow);
        ModuleSetMode(*ctx, ModePlaying);
        ctx->playbackWindow = playbackWindow;
        int stream = 0;
        // Follows one stream through its events: progress records it, an error leaves it recorded,
        // and only the end clears it together with the mode and the playback window.
        OnPlaybackEvent(&stream, PlayerEventProgress, 0);
        EXPECT_EQ(ctx->activeStream, &stream);
        OnPlaybackEvent(&stream, PlayerEventError, 0);
        EXPECT_EQ(ctx->activeStream, &stream);
        OnPlaybackEvent(&stream, PlayerEventEnd, c.stop);
        EXPECT_EQ(ctx->activeStream, nullptr);
        EXPECT_EQ(ctx->mode, ModeIdle);
        EXPECT_EQ(ctx->playbackWindow, nullptr);
        TvMessage m{};
        EXPECT_EQ(TvWindowGetMessage(playbackWindow, 100, &m), c.posted ? 1 : 0) << c.stop;
        if (c.posted) {
            EXPECT_EQ(m.message, 2834u);
            EXPECT_EQ(m.wParam, 0u);
            EXPECT_EQ(m.lParam, 1);
        }
        EXPECT_EQ(TvWindowGetMessage(moduleWindow, 0, &m), 0) << "nothing for the module window";
        UninitPhoneAudModule();
        TvWindowDestroy(moduleWindow);
        TvWindowDestroy(playbackWindow);
    }
}

TEST_F(Module, RecordingEndAlwaysPostsToTheModuleWindow) {
    for (int stop : {0, 1}) {
        TvWindow moduleWindow = TvWindowCreate();
        ModuleRef ctx = Start(moduleWindow);
        ModuleSetMode(*ctx, ModeRecording);
        int stream = 0;
        // The stop value goes into both events to show that a recording's end, unlike a
        // playback's, is posted whether it is 0 or 1.
        OnRecordingEvent(&stream, RecorderEventProgress, stop);
        EXPECT_EQ(ctx->activeStream, &stream);
        OnRecordingEvent(&stream, RecorderEventEnd, stop);
        EXPECT_EQ(ctx->activeStream, nullptr);
        EXPECT_EQ(ctx->mode, ModeIdle);
        TvMessage m{};
        ASSERT_EQ(TvWindowGetMessage(moduleWindow, 100, &m), 1) << stop;
        EXPECT_EQ(m.message, 2834u);
        EXPECT_EQ(m.lParam, 1);
        UninitPhoneAudModule();
        TvWindowDestroy(moduleWindow);
    }
}

TEST_F(Module, DestroyedOrNullWindowsReceiveNothing) {
    TvWindow gone = TvWindowCreate();
    TvWindowDestroy(gone);
    ModuleRef ctx = Start(gone);
    int stream = 0;
    // Covers a stale handle and a null one. The module window is the destroyed one in both rounds,
    // so the recording end has nowhere to deliver either, yet the mode must still return to idle.
    for (TvWindow w : {gone, static_cast<TvWindow>(nullptr)}) {
        ModuleSetMode(*ctx, ModePlaying);
        ctx->playbackWindow = w;
        OnPlaybackEvent(&stream, PlayerEventEnd, 0);
        OnRecordingEvent(&stream, RecorderEventEnd, 0);
        EXPECT_EQ(ctx->mode, ModeIdle);
    }
    TvMessage m{};
    EXPECT_EQ(TvWindowGetMessage(gone, 0, &m), -1);
}

// What a context's hooks were asked to do, in order.
std::mutex g_hookCallsLock;
std::vector<std::string> g_hookCalls;

void NoteHookCall(const char* what) {
    std::lock_guard<std::mutex> hold(g_hookCallsLock);
    g_hookCalls.emplace_back(what);
}

std::vector<std::string> TakeHookCalls() {
    std::lock_guard<std::mutex> hold(g_hookCallsLock);
    // Hands over the list and empties it under one lock, so a call noted by the monitor meanwhile
    // lands in this batch or the next, never in both and never lost.
    return std::exchange(g_hookCalls, {});
}

ModuleHooks NotingHooks() {
    ModuleHooks hooks;
    hooks.idlePoll = [](ModuleContext&) { NoteHookCall("poll"); };
    hooks.playbackSupervise = [](ModuleContext&) {
        NoteHookCall("supervise playback");
        return false;
    };
    hooks.recordingSupervise = [](ModuleContext&) {
        NoteHookCall("supervise recording");
        return false;
    };
    hooks.playbackEndOnUninit = [] { NoteHookCall("end playback"); };
    hooks.recordingEndOnUninit = [] { NoteHookCall("end recording"); };
    hooks.audioLibraryEndOnUninit = [] { NoteHookCall("end audio library"); };
    return hooks;
}

TEST_F(Module, EachModeRunsItsOwnHookAndUninitEndsInOrder) {
    // SetUp has put CountingPoll here, which would run in place of the idle hook passed to
    // ModuleInit.
    g_modulePoll = nullptr;  // the context's own idle poll
    ASSERT_EQ(ModuleInit(nullptr, NotingHooks()), 1);
    ASSERT_EQ(PhoneSetDeviceProp(tvtest::kHandsetDevice16), 0);
    ModuleRef ctx = ModuleAcquire();
    ASSERT_TRUE(ctx);
    struct Phase {
        int32_t mode;
        const char* hook;
    };
    for (const Phase& phase : {Phase{ModeIdle, "poll"}, Phase{ModePlaying, "supervise playback"},
                               Phase{ModeRecording, "supervise recording"}}) {
        ModuleSetMode(*ctx, phase.mode);
        TakeHookCalls();  // the mode is acknowledged: every later pass sees it
        std::vector<std::string> calls;
        ASSERT_TRUE(WaitUntil(5000,
                              [&] {
                                  // Moves what was taken into the outer list, since taking the
                                  // calls empties the shared one and a later try could not see
                                  // them again.
                                  for (std::string& call : TakeHookCalls())
                                      calls.push_back(std::move(call));
                                  return !calls.empty();
                              }))
            << "nothing ran in mode " << phase.mode;
        // Each collected call must be this phase's hook: one "poll" among three calls made while
        // playing gives 2 against 3 and fails.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), phase.hook),
                  static_cast<long>(calls.size()))
            << "mode " << phase.mode << " ran " << calls.front();
    }
    ModuleSetMode(*ctx, ModeMixerAccess);  // parks the monitor: no pass runs a hook any more
    TakeHookCalls();
    UninitPhoneAudModule();
    // The comparison covers order as well as content: playback ends first, then recording, and the
    // audio library last.
    EXPECT_EQ(TakeHookCalls(),
              (std::vector<std::string>{"end playback", "end recording", "end audio library"}));
    EXPECT_FALSE(ModuleAcquire());
}

TEST_F(Module, ForgetStreamClearsOnlyThatStream) {
    ModuleRef ctx = Start();
    int a = 0, b = 0;
    ctx->activeStream = &a;
    // Forgetting b must leave a recorded, so one stream's cleanup cannot wipe out another that has
    // since become active.
    ModuleForgetStream(&b);
    EXPECT_EQ(ctx->activeStream, &a);
    ModuleForgetStream(&a);
    EXPECT_EQ(ctx->activeStream, nullptr);
}
}  // namespace
