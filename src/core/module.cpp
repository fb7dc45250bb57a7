#include "core/module.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/guard.h"
#include "port/text.h"
#include "port/window.h"

std::atomic<ModulePollFn> g_modulePoll{&VolumeMutePoll};
std::atomic<int> g_modeChangeSlices{600};

namespace {
constexpr int32_t kMonitorStarting = 1;
constexpr int32_t kMonitorEntered = 2;

// Never destroyed: detached workers may still look for the context while the process exits.
std::mutex& g_contextMutex = *new std::mutex;
ModuleRef& g_context = *new ModuleRef;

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

void MonitorPass(ModuleContext& ctx) {
    int32_t mode;
    {
        up_lock_guard hold(ctx.lock);
        mode = ctx.mode;
    }
    switch (mode) {
        case ModeIdle:
            if (MonitorWait(ctx, 1000) == UP_WAIT_TIMEOUT) g_modulePoll.load()(ctx);
            break;
        case ModeRecording:
        case ModePlaying:
        case ModeMixerAccess:
            MonitorWait(ctx, UP_WAIT_FOREVER);
            break;
        case ModeShutdown:
            ctx.monitorRunning = 0;
            break;
        default:
            break;
    }
    if (ctx.changePending == 1 && ctx.ackEvent) up_event_signal(ctx.ackEvent);
    ctx.changePending = 0;
}

void MonitorThread(void* arg) {
    ModuleRef ctx(std::move(*static_cast<ModuleRef*>(arg)));
    delete static_cast<ModuleRef*>(arg);
    ctx->monitorRunning = 1;
    ctx->monitorStage = kMonitorEntered;
    GuardedCall([&] {
        while (ModuleAcquire() == ctx) {
            MonitorPass(*ctx);
            if (ctx->monitorRunning == 0) break;
        }
    });
    ctx->monitorRunning = 0;
    up_event_signal(ctx->doneEvent);
}

void Uninit() {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx) return;
    ModuleSetMode(*ctx, ModeShutdown);
    // Only a thread that is still in its loop will signal doneEvent.
    if (ctx->monitorRunning == 1) up_event_wait(ctx->doneEvent, nullptr, 5000);
    ReleaseContext(ctx);
    // After the release no new playback or recording can start in this context.
    PlaybackEndOnUninit();
    RecordingEndOnUninit();
}

int SetDeviceProp(const TvChar16* name) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || !name) {
        Uninit();
        return TV_ERR_NOT_HANDSET;
    }
    char narrow[UP_NARROW_CAPACITY];
    up_text_to_narrow(name, narrow);
    if (std::memcmp(narrow, TV_HANDSET_NAME, sizeof TV_HANDSET_NAME) != 0) {
        Uninit();
        return TV_ERR_NOT_HANDSET;
    }
    int32_t expected = 0;
    if (ctx->monitorStage.compare_exchange_strong(expected, kMonitorStarting)) {
        ctx->monitorRunning = 0;
        auto* arg = new (std::nothrow) ModuleRef(ctx);
        if (!arg || up_thread_create(MonitorThread, arg) == 0) {
            delete arg;
            ctx->monitorStage = 0;
            return TV_ERR_FAILED;
        }
    }
    while (ctx->monitorStage != kMonitorEntered) {
        if (ctx->monitorStage == 0) return TV_ERR_FAILED;  // a concurrent start failed
        up_sleep_ms(5);
    }
    return TV_OK;
}

void PostFinished(TvWindow window) {
    if (window && up_window_exists(window)) up_window_post(window, MsgStreamFinished, 0, 1);
}
}  // namespace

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
bool ChangeMode(ModuleContext& ctx, int32_t mode, Allowed allowed) {
    // An acknowledgement left over from a change that returned on a time-out would release this
    // change before the monitor has seen it.
    if (ctx.ackEvent) up_event_wait(ctx.ackEvent, nullptr, 0);
    {
        // Shutdown is final: a playback or recording starting meanwhile must not keep the monitor
        // thread waiting for ever in its mode.
        up_lock_guard hold(ctx.lock);
        if (ctx.mode == ModeShutdown || !allowed(ctx.mode.load())) return false;
        ctx.mode = mode;
    }
    ctx.changePending = 1;
    if (ctx.monitorWaiting == 1 && ctx.wakeEvent) up_event_signal(ctx.wakeEvent);
    for (int slice = 0; ctx.ackEvent && slice < g_modeChangeSlices; ++slice) {
        // Without a monitor thread nobody would acknowledge: nothing to keep out, so no wait.
        if (ctx.monitorRunning == 0) break;
        int r = up_event_wait(ctx.ackEvent, nullptr, 50);
        if (r != UP_WAIT_TIMEOUT) break;
        if (ctx.changePending == 0) break;
        if (ctx.monitorWaiting == 1 && ctx.wakeEvent) up_event_signal(ctx.wakeEvent);
    }
    ctx.changePending = 0;
    return true;
}
}  // namespace

void ModuleSetMode(ModuleContext& ctx, int32_t mode) {
    ChangeMode(ctx, mode, [](int32_t) { return true; });
}

bool ModuleClaimMode(ModuleContext& ctx, int32_t mode) {
    return ChangeMode(ctx, mode,
                      [](int32_t now) { return now != ModePlaying && now != ModeRecording; });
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
        ModuleSetMode(*ctx, ModeIdle);
        TvWindow window = ctx->playbackWindow.exchange(nullptr);
        if (stopRequested == 0) PostFinished(window);
    }
    return 0;
}

int OnRecordingEvent(void* stream, int code, int stopRequested) {
    return OnRecordingEventIn(ModuleAcquire(), stream, code, stopRequested);
}

int OnRecordingEventIn(const ModuleRef& ctx, void* stream, int code, int /*stopRequested*/) {
    if (!ctx || ctx != ModuleAcquire() || code <= 0) return 0;
    if (code == RecorderEventProgress || code == RecorderEventReserved) {
        ctx->activeStream = stream;
    } else if (code == RecorderEventEnd) {
        ctx->activeStream = nullptr;
        ModuleSetMode(*ctx, ModeIdle);
        PostFinished(ctx->window);
    }
    return 0;
}

void ModuleForgetStream(void* stream) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || !stream) return;
    void* expected = stream;
    ctx->activeStream.compare_exchange_strong(expected, nullptr);
}

extern "C" {

TONVELA_API int InitPhoneAudModule(TvWindow window) {
    return GuardedCall(0, [&] {
        // A context left by a missing UninitPhoneAudModule is ended first, thread and all.
        Uninit();
        ModuleRef ctx(new (std::nothrow) ModuleContext);
        if (!ctx) return 0;
        ctx->window = window;
        std::lock_guard<std::mutex> hold(g_contextMutex);
        g_context = std::move(ctx);
        return 1;
    });
}

TONVELA_API TvWindow SetAudMessageHandle(TvWindow window) {
    GuardedCall([&] {
        if (ModuleRef ctx = ModuleAcquire()) ctx->window = window;
    });
    return window;
}

TONVELA_API int PhoneSetDeviceProp(const TvChar16* name) {
    return GuardedCall(TV_ERR_FAILED, [&] { return SetDeviceProp(name); });
}

TONVELA_API void UninitPhoneAudModule(void) {
    GuardedCall([] { Uninit(); });
}

}  // extern "C"

CTonvela::CTonvela() {}
CTonvela& CTonvela::operator=(const CTonvela&) {
    return *this;
}
int fnTonvela(void) {
    return 42;
}
int nTonvela = 0;
