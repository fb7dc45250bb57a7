#include "core/module.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/guard.h"
#include "port/endpoints.h"
#include "port/text.h"
#include "port/window.h"

std::atomic<ModulePollFn> g_modulePoll{nullptr};
std::atomic<int> g_modeChangeSlices{600};
std::atomic<int> g_monitorLastStepsDelayMs{0};

namespace {
constexpr int32_t kMonitorStarting = 1;
constexpr int32_t kMonitorEntered = 2;
constexpr int32_t kMonitorClosed = 3;
constexpr int kShutdownHandshakeMs = 2000;
constexpr int kStreamJoinMs = 1000;

// Never destroyed: detached workers may still look for the context while the process exits.
std::mutex& g_contextMutex = *new std::mutex;
ModuleRef& g_context = *new ModuleRef;

// Stream threads not joined yet. Never destroyed, like the context.
std::mutex& g_streamThreadsMutex = *new std::mutex;
std::vector<up_thread*>& g_streamThreads = *new std::vector<up_thread*>;

// Under g_streamThreadsMutex: joins every thread that ends within timeoutMs.
void JoinStreamThreadsLocked(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<up_thread*> running;
    for (up_thread* t : g_streamThreads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (up_thread_join(t, left > 0 ? static_cast<int>(left) : 0) != 0) running.push_back(t);
    }
    g_streamThreads.swap(running);
}

void ReleaseContext(const ModuleRef& ctx) {
    std::lock_guard<std::mutex> hold(g_contextMutex);
    if (g_context == ctx) g_context.reset();
}

// One wait of the monitor thread on wakeEvent; returns the wait's result.
int MonitorWait(ModuleContext& ctx, int timeoutMs) {
    if (!ctx.wakeEvent) {
        // Nothing to wait on: pace the passes instead of spinning.
        up_sleep_ms(50);
        return UP_WAIT_NO_EVENT;
    }
    up_mutex_lock(ctx.lock);
    ctx.monitorWaiting = 1;
    int r = up_event_wait(ctx.wakeEvent, ctx.lock, timeoutMs);
    ctx.monitorWaiting = 0;
    up_mutex_unlock(ctx.lock);
    return r;
}

// Acknowledges every mode change written by now: the poll has ended and the next pass reads the
// newest mode.
void Acknowledge(ModuleContext& ctx) {
    uint64_t seen;
    {
        up_lock_guard hold(ctx.lock);
        seen = ctx.modeRequested;
    }
    if (seen > ctx.modeAcknowledged) {
        ctx.modeAcknowledged = seen;
        up_event_signal(ctx.ackEvent);
    }
}

void MonitorPass(ModuleContext& ctx) {
    int32_t mode;
    {
        up_lock_guard hold(ctx.lock);
        mode = ctx.mode;
    }
    switch (mode) {
        case ModeIdle:
            if (MonitorWait(ctx, 1000) == UP_WAIT_TIMEOUT) {
                ModulePollFn poll = g_modulePoll.load();
                if (!poll) poll = ctx.hooks.idlePoll;
                if (poll) poll(ctx);
            }
            break;
        case ModeRecording:
        case ModePlaying:
            // Woken once a second to look after the stream: its thread may be stuck in the audio
            // server, where nothing else would ever end it.
            if (MonitorWait(ctx, 1000) == UP_WAIT_TIMEOUT) {
                auto supervise = mode == ModePlaying ? ctx.hooks.playbackSupervise
                                                     : ctx.hooks.recordingSupervise;
                if (supervise) supervise(ctx);
            }
            break;
        case ModeMixerAccess:
            MonitorWait(ctx, UP_WAIT_FOREVER);
            break;
        case ModeShutdown:
            ctx.monitorRunning = 0;
            break;
        default:
            break;
    }
    Acknowledge(ctx);
}

void MonitorThread(const ModuleRef& ctx) {
    ctx->monitorRunning = 1;
    int32_t starting = kMonitorStarting;
    ctx->monitorStage.compare_exchange_strong(starting, kMonitorEntered);  // not once closed
    GuardedCall([&] {
        while (ModuleAcquire() == ctx) {
            MonitorPass(*ctx);
            if (ctx->monitorRunning == 0) break;
        }
    });
    ctx->monitorRunning = 0;
    up_event_signal(ctx->doneEvent);
    if (int ms = g_monitorLastStepsDelayMs) up_sleep_ms(ms);
}

template <typename Allowed>
bool ChangeMode(ModuleContext& ctx, int32_t mode, int timeoutMs, Allowed allowed);

void RunHook(void (*hook)()) {
    if (hook) hook();
}
}  // namespace

void ModuleUninit() {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return;
    // A monitor held in a poll by a hung audio server does not hold Uninit for the handshake's
    // 30 s; it reads Shutdown at its next pass.
    ChangeMode(*ctx, ModeShutdown, kShutdownHandshakeMs, [](int32_t) { return true; });
    up_thread* monitor;
    {
        // Closed with the take, so that no PhoneSetDeviceProp starts a monitor whose handle
        // nobody would join.
        std::lock_guard<std::mutex> hold(g_contextMutex);
        monitor = std::exchange(ctx->monitorThread, nullptr);
        ctx->monitorStage = kMonitorClosed;
    }
    // The thread clears monitorRunning before it leaves its loop, so the flag says nothing about
    // whether it has ended: it is joined, for at most 5 s, so that no thread of the module runs
    // after Uninit (a host may unload the library then).
    if (monitor && up_thread_join(monitor, 5000) != 0) up_thread_detach(monitor);
    ReleaseContext(ctx);
    // After the release no new playback or recording can start in this context.
    RunHook(ctx->hooks.playbackEndOnUninit);
    RunHook(ctx->hooks.recordingEndOnUninit);
    // Their threads have let go of everything; they are gone once they have returned.
    ModuleJoinStreamThreads(kStreamJoinMs);
    RunHook(ctx->hooks.audioLibraryEndOnUninit);
    up_release_free_memory();
}

int ModuleSetDeviceProp(const TvChar16* name) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || !name) {
        ModuleUninit();
        return TV_ERR_NOT_HANDSET;
    }
    char narrow[UP_NARROW_CAPACITY];
    up_text_to_narrow(name, narrow);
    if (std::memcmp(narrow, TV_HANDSET_NAME, sizeof TV_HANDSET_NAME) != 0) {
        ModuleUninit();
        return TV_ERR_NOT_HANDSET;
    }
    {
        // Under the mutex of Uninit's take of the handle: a monitor starts only in a context not
        // closed yet, and its handle is there when Uninit looks.
        std::lock_guard<std::mutex> hold(g_contextMutex);
        int32_t expected = 0;
        if (ctx->monitorStage.compare_exchange_strong(expected, kMonitorStarting)) {
            ctx->monitorRunning = 0;
            // The thread's reference goes with its body, before the thread ends: Uninit joins it.
            ctx->monitorThread = up_thread_start([ctx] { MonitorThread(ctx); }, nullptr);
            if (!ctx->monitorThread) {
                ctx->monitorStage = 0;
                return TV_ERR_FAILED;
            }
        }
    }
    for (;;) {
        const int32_t stage = ctx->monitorStage;
        if (stage == kMonitorEntered) return TV_OK;
        // Uninitialised meanwhile: as when the module was gone before the call.
        if (stage == kMonitorClosed) return TV_ERR_NOT_HANDSET;
        if (stage == 0) return TV_ERR_FAILED;  // a concurrent start failed
        up_sleep_ms(5);
    }
}

uint32_t ModuleStartStreamThread(std::unique_ptr<up_thread_body> body) {
    std::lock_guard<std::mutex> hold(g_streamThreadsMutex);
    JoinStreamThreadsLocked(0);
    uint32_t id = 0;
    up_thread* thread = up_thread_start_body(std::move(body), &id);
    if (!thread) return 0;
    g_streamThreads.push_back(thread);
    return id;
}

void ModuleJoinStreamThreads(int timeoutMs) {
    std::lock_guard<std::mutex> hold(g_streamThreadsMutex);
    JoinStreamThreadsLocked(timeoutMs);
}

int ModuleStreamStallMs() {
    int64_t ago = up_endpoints().stream_lost_ms_ago();
    return ago >= 0 && ago <= kStreamStallMs ? kLostStreamStallMs : kStreamStallMs;
}

void ModulePostFinished(TvWindow window) {
    if (window && up_window_exists(window)) up_window_post(window, MsgStreamFinished, 0, 1);
}

ModuleContext::ModuleContext() {
    lock = up_mutex_create();
    wakeEvent = up_event_create();
    doneEvent = up_event_create();
    ackEvent = up_event_create();
}

ModuleContext::~ModuleContext() {
    up_mutex_destroy(lock);
    up_event_destroy(wakeEvent);
    up_event_destroy(doneEvent);
    up_event_destroy(ackEvent);
}

ModuleRef ModuleAcquire() {
    std::lock_guard<std::mutex> hold(g_contextMutex);
    return g_context;
}

namespace {
// Sets the mode when `allowed` accepts the current one, both under the lock, then waits for the
// monitor thread's acknowledgement. False, with nothing changed, when refused.
template <typename Allowed>
bool ChangeMode(ModuleContext& ctx, int32_t mode, int timeoutMs, Allowed allowed) {
    uint64_t ticket;
    {
        // Shutdown is final: a playback or recording starting meanwhile must not keep the monitor
        // thread waiting in its mode.
        up_lock_guard hold(ctx.lock);
        if (ctx.mode == ModeShutdown || !allowed(ctx.mode.load())) return false;
        ctx.mode = mode;
        ticket = ++ctx.modeRequested;
    }
    if (ctx.monitorWaiting == 1 && ctx.wakeEvent) up_event_signal(ctx.wakeEvent);
    // Wall time, not slices: a slice that another change's acknowledgement ends early counts less.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ctx.ackEvent && std::chrono::steady_clock::now() < deadline) {
        // Without a monitor thread nobody would acknowledge: nothing to keep out, so no wait.
        if (ctx.monitorRunning == 0 || ctx.modeAcknowledged >= ticket) break;
        int r = up_event_wait(ctx.ackEvent, nullptr, 50);
        if (ctx.modeAcknowledged >= ticket) break;
        // The signal may have been another change's: only a failed wait ends the loop early.
        if (r != UP_WAIT_TIMEOUT && r != UP_WAIT_SIGNALLED) break;
        if (ctx.monitorWaiting == 1 && ctx.wakeEvent) up_event_signal(ctx.wakeEvent);
    }
    return true;
}
}  // namespace

void ModuleSetMode(ModuleContext& ctx, int32_t mode) {
    ChangeMode(ctx, mode, g_modeChangeSlices * 50, [](int32_t) { return true; });
}

bool ModuleChangeModeFrom(ModuleContext& ctx, int32_t from, int32_t to) {
    return ChangeMode(ctx, to, g_modeChangeSlices * 50,
                      [from](int32_t now) { return now == from; });
}

bool ModuleChangeModeFromWithin(ModuleContext& ctx, int32_t from, int32_t to, int timeoutMs) {
    return ChangeMode(ctx, to, timeoutMs, [from](int32_t now) { return now == from; });
}

bool ModuleClaimMode(ModuleContext& ctx, int32_t mode) {
    return ChangeMode(ctx, mode, g_modeChangeSlices * 50,
                      [](int32_t now) { return now != ModePlaying && now != ModeRecording; });
}

bool ModuleModeAcknowledged(const ModuleContext& ctx) {
    return ctx.modeAcknowledged >= ctx.modeRequested;
}

void ModuleSetModeByMonitor(ModuleContext& ctx, int32_t from, int32_t to) {
    up_lock_guard hold(ctx.lock);
    if (ctx.mode != from) return;
    ctx.mode = to;
    ++ctx.modeRequested;  // acknowledged at the end of the monitor's pass
}

int OnPlaybackEvent(void* stream, int code, int stopRequested) {
    return OnPlaybackEventIn(ModuleAcquire(), stream, code, stopRequested);
}

int OnPlaybackEventIn(const ModuleRef& ctx, void* stream, int code, int stopRequested) {
    if (!ctx || ctx != ModuleAcquire() || code <= 0) return 0;
    if (code >= PlayerEventProgress && code <= PlayerEventSeek) {
        ctx->activeStream = stream;
    } else if (code == PlayerEventEnd) {
        ctx->activeStream = nullptr;
        // The window is taken before the module is idle: a host that opens the next file as soon
        // as the mode allows it sets its own window, which this end must not clear.
        TvWindow window = ctx->playbackWindow.exchange(nullptr);
        ModuleChangeModeFrom(*ctx, ModePlaying, ModeIdle);
        if (stopRequested == 0) ModulePostFinished(window);
    }
    return 0;
}

int OnRecordingEvent(void* stream, int code, int stopRequested) {
    return OnRecordingEventIn(ModuleAcquire(), stream, code, stopRequested);
}

int OnRecordingEventIn(const ModuleRef& ctx, void* stream, int code, int /*stopRequested*/) {
    if (!ctx || ctx != ModuleAcquire() || code <= 0) return 0;
    if (code == RecorderEventProgress) {
        ctx->activeStream = stream;
    } else if (code == RecorderEventEnd) {
        ctx->activeStream = nullptr;
        ModuleChangeModeFrom(*ctx, ModeRecording, ModeIdle);
        ModulePostFinished(ctx->window);
    }
    return 0;
}

void ModuleForgetStream(void* stream) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || !stream) return;
    void* expected = stream;
    ctx->activeStream.compare_exchange_strong(expected, nullptr);
}

int ModuleInit(TvWindow window, const ModuleHooks& hooks) {
    // A context left by a missing UninitPhoneAudModule is ended first, thread and all; so is one
    // that a concurrent Init put in meanwhile, which replaced would go with its monitor never
    // joined.
    ModuleUninit();
    ModuleRef ctx(new (std::nothrow) ModuleContext);
    if (!ctx) return 0;
    ctx->window = window;
    ctx->hooks = hooks;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(g_contextMutex);
            if (!g_context) {
                g_context = std::move(ctx);
                return 1;
            }
        }
        ModuleUninit();
    }
}

void ModuleSetWindow(TvWindow window) {
    if (ModuleRef ctx = ModuleAcquire()) ctx->window = window;
}
