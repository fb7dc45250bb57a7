// PhoneRecordFile and PhoneStopRecord.
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/guard.h"
#include "core/module.h"
#include "devices/audio_library.h"
#include "port/text.h"
#include "record/sound_recorder.h"
#include "tonvela.h"

namespace {

// Keeps two concurrent PhoneRecordFile calls from both passing the mode check.
std::atomic<bool> g_recordingStarting{false};

TvRecorder* RecordFile(const TvChar16* path, int sampleRate, int channels, int* error) {
    auto fail = [error](int code) -> TvRecorder* {
        if (error) *error = code;
        return nullptr;
    };
    bool idle = false;
    if (!g_recordingStarting.compare_exchange_strong(idle, true)) return fail(TV_ERR_STATE);
    struct StartDone {
        ~StartDone() { g_recordingStarting = false; }
    } startDone;

    ModuleRef ctx = ModuleAcquire();
    if (!ctx || ctx->mode == ModePlaying || ctx->mode == ModeRecording) return fail(TV_ERR_STATE);
    // A recording whose end the module has not heard of: a second one would leave it running
    // without a handle that reaches it.
    if (RecorderRef current = RecorderCurrent();
        current && current->running != 0 && current->endDone == 0) {
        return fail(TV_ERR_STATE);
    }
    // The writer's frame rule divides by the channel count; nothing is created for these.
    if (!path || sampleRate <= 0 || channels < 0) return fail(TV_ERR_FAILED);

    if (!ModuleClaimMode(*ctx, ModeRecording)) return fail(TV_ERR_STATE);
    // A path that does not convert is empty, and the writer fails to open it as for any other.
    char narrow[UP_NARROW_CAPACITY];
    if (!up_path_to_narrow(path, narrow)) narrow[0] = '\0';
    const int32_t streamChannels = channels == 0 || channels > 2 ? 2 : channels;

    RecorderRef recorder = RecorderCreate();
    if (!recorder || RecorderSetUp(recorder, narrow, sampleRate, streamChannels) != 1) {
        RecorderDestroy(recorder);
        ModuleSetMode(*ctx, ModeIdle);
        return fail(TV_ERR_FAILED);
    }
    recorder->module = ctx;
    recorder->hasModule = true;
    recorder->callback = &RecorderReportToModule;
    RecorderStart(recorder.get());
    {
        // The thread may already have ended a recording whose first write failed.
        up_lock_guard hold(recorder->lock);
        // Bounded: a device open held by a hung server keeps the lock; the volume calls then
        // fail instead of using the stream.
        AudioLibraryHold library;
        if (library.held() && recorder->stream) {
            ctx->activeStream = static_cast<void*>(recorder->stream);
        }
    }
    return static_cast<TvRecorder*>(RecorderHandle(recorder.get()));
}

// Waits, bounded by `deadline`, until the module has heard of the recorder's end.
bool WaitEndDone(const SoundRecorder& r, std::chrono::steady_clock::time_point deadline) {
    while (r.endDone == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        up_sleep_ms(5);
    }
    return true;
}

// The handshake of a stop that gives a stream up; the monitor thread is waiting then.
constexpr int kAbandonHandshakeMs = 500;

void StopRecord(TvRecorder* handle) {
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || ctx->mode != ModeRecording || !handle) return;
    RecorderRef recorder = RecorderAcquire(handle);
    if (!recorder) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamStopBoundMs);
    if (RecorderStop(recorder.get(), kStreamStopBoundMs) == -1 && !recorder->threadOwned) {
        // No thread ever ran: finish the file here.
        RecorderDestroy(recorder);
        ModuleSetMode(*ctx, ModeIdle);
        return;
    }
    // This recorder's own end, not the module's mode, which a next recording may have set.
    if (!WaitEndDone(*recorder, deadline)) {
        // The thread is stuck in the audio server: give the stream up.
        RecorderAbandon(recorder.get(), false, kAbandonHandshakeMs);
        WaitEndDone(*recorder, deadline + std::chrono::milliseconds(kAbandonHandshakeMs));
    }
}

}  // namespace

bool RecordingSupervise(ModuleContext& ctx) {
    RecorderRef recorder = RecorderCurrent();
    if (!recorder || !recorder->hasModule || recorder->module.lock().get() != &ctx) return false;
    if (RecorderAudioCallMs(recorder.get()) < ModuleStreamStallMs()) return false;
    return RecorderAbandon(recorder.get(), true, 0);
}

void RecordingEndOnUninit() {
    // A PhoneRecordFile that began before the context was released finishes first.
    for (bool idle = false; !g_recordingStarting.compare_exchange_weak(idle, true); idle = false) {
        up_sleep_ms(5);
    }
    struct StartDone {
        ~StartDone() { g_recordingStarting = false; }
    } startDone;
    RecorderRef recorder = RecorderCurrent();
    if (!recorder) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamStopBoundMs);
    if (RecorderStop(recorder.get(), kStreamStopBoundMs) == -1 && !recorder->threadOwned) {
        RecorderDestroy(recorder);
        return;
    }
    // The thread finishes the file and then destroys the recorder; one stuck in the audio server
    // is given up and finishes on its own.
    while (!recorder->destroyed) {
        if (std::chrono::steady_clock::now() >= deadline) {
            RecorderAbandon(recorder.get(), false, 0);
            return;
        }
        up_sleep_ms(5);
    }
}

extern "C" {

TONVELA_API TvRecorder* PhoneRecordFile(const TvChar16* path, int sampleRate, int channels,
                                        int /*unused*/, int* error) {
    return GuardedCall(static_cast<TvRecorder*>(nullptr),
                       [&] { return RecordFile(path, sampleRate, channels, error); });
}

TONVELA_API void PhoneStopRecord(TvRecorder* recorder) {
    GuardedCall([&] { StopRecord(recorder); });
}

}  // extern "C"
