#include "devices/stream_end.h"

#include <portaudio.h>

#include <mutex>

#include "devices/library_lock.h"
#include "port/wave.h"

void StreamForgetAndClose(void* stream, std::atomic<int64_t>& audioCallSinceNs) {
    if (!stream) return;
    {
        std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
        ModuleForgetStream(stream);
        up_wave_forget_stream(stream);
    }
    audioCallSinceNs = StreamNowNs();
    Pa_CloseStream(stream);
    audioCallSinceNs = 0;
    AudioLibraryStreamClosed(stream);
}

void StreamAbandonInModule(const ModuleRef& ctx, void* stream, StreamKind kind, bool byMonitor,
                           int timeoutMs, const std::atomic<int32_t>& stopRequested) {
    if (!ctx || ctx != ModuleAcquire()) return;
    // Only this record's stream: another kind's may be the active one now.
    if (stream) ctx->activeStream.compare_exchange_strong(stream, nullptr);
    TvWindow window = kind.playbackWindow ? ctx->playbackWindow.exchange(nullptr) : nullptr;
    if (byMonitor) {
        ModuleSetModeByMonitor(*ctx, kind.mode, ModeIdle);
    } else {
        ModuleChangeModeFromWithin(*ctx, kind.mode, ModeIdle, timeoutMs);
    }
    if (!kind.playbackWindow) {
        ModulePostFinished(ctx->window);
    } else if (stopRequested == 0) {
        ModulePostFinished(window);
    }
}
