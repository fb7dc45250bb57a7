#include "record/sound_recorder.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "core/guard.h"
#include "core/module.h"
#include "core/stream_registry.h"
#include "devices/audio_library.h"
#include "record/audio_file_writer.h"

std::atomic<RecorderInputDeviceFn> g_recorderInputDevice{&AudioLibraryDefaultInputDevice};

namespace {

// The live recorder, which the host's handles are compared with. Never destroyed: a recording
// thread may still be ending while the process exits. Its handles are bare serials.
StreamRegistry<SoundRecorder>& Recorders() {
    static auto* registry = new StreamRegistry<SoundRecorder>(0);
    return *registry;
}

using AudioCall = StreamAudioCall<SoundRecorder>;

// On a recording thread, the module its recorder reports to, which the thread holds while it
// records.
thread_local const ModuleContext* t_heldModule = nullptr;

void StoppingStep(SoundRecorder* r) {
    {
        up_lock_guard hold(r->lock);
        r->running = 0;
    }
    StreamCloseAll(*r);
    up_lock_guard hold(r->lock);
    if (r->writer) MediaFileRelease(r->writer, up_direction::input);
}

void IdleWait(SoundRecorder* r) {
    if (!r->wakeEvent) {
        up_sleep_ms(20);  // nothing to wait on: pace the turns
        return;
    }
    up_lock_guard hold(r->lock);
    if (r->state == RecorderIdle) up_event_wait(r->wakeEvent, r->lock, 5000);
}

void RecordStep(SoundRecorder* r) {
    StreamReport(*r, RecorderEventProgress);
    PaError read;
    {
        AudioCall call(*r);
        read = Pa_ReadStream(r->stream, r->pcmBuffer, static_cast<unsigned long>(r->framesPerRead));
    }
    if (read != paNoError && read != paInputOverflowed) {
        // The host's own failure (its server gone), or reads that keep failing: the device is
        // lost and the recording ends, as after a failed write, and the host hears of it. Each
        // failed read would also make the audio library print its complaint again.
        const int64_t now = StreamNowNs();
        if (r->readsFailingSinceNs == 0) r->readsFailingSinceNs = now;
        if (read == paUnanticipatedHostError ||
            now - r->readsFailingSinceNs >= int64_t{kRecorderReadFailureEndMs} * 1000000) {
            r->state = RecorderStopping;
            return;
        }
    } else {
        r->readsFailingSinceNs = 0;
    }
    if (read == paNoError) {
        // Under the lock: a give-up finishes the file from another thread. Each read is one
        // encoder frame, so the writer takes it whole.
        up_lock_guard hold(r->lock);
        if (WriterWritePcm(r->writer, r->pcmBuffer, static_cast<uint32_t>(r->pcmBufferBytes)) < 0) {
            r->state = RecorderStopping;
        }
    } else if (read != paInputOverflowed) {
        up_sleep_ms(10);  // a device that keeps failing must not spin this thread
    }
}

// `module`: the recorder's module, held from the first read on, so that the progress report of
// each read looks nothing up.
void RecordingLoop(SoundRecorder* r, ModuleRef& module) {
    while (r->running) {
        int32_t state;
        {
            up_lock_guard hold(r->lock);
            state = r->state;
        }
        switch (state) {
            case RecorderIdle:
                IdleWait(r);
                break;
            case RecorderRecording:
                // Only now: the recorder is given its module after its thread has started.
                if (!t_heldModule && r->hasModule) {
                    module = r->module.lock();
                    t_heldModule = module.get();
                }
                RecordStep(r);
                break;
            case RecorderStopping:
                StoppingStep(r);
                break;
            default:
                break;
        }
    }
}

void RecordingThread(const RecorderRef& r) {
    if (r->streamOpen) {
        GuardedCall([&] {
            ModuleRef module;
            RecordingLoop(r.get(), module);
            t_heldModule = nullptr;
        });
        t_heldModule = nullptr;
    }
    r->running = 0;
    up_event_signal(r->endEvent);
    GuardedCall([&] {
        // A recorder given up on while its thread was stuck has been reported already.
        if (r->endClaimed.exchange(1) == 0) StreamReport(*r, RecorderEventEnd);
        r->endDone = 1;
        RecorderDestroy(r);
    });
}

}  // namespace

SoundRecorder::SoundRecorder() {
    lock = up_mutex_create();
    wakeEvent = up_event_create();
    endEvent = up_event_create();
}

SoundRecorder::~SoundRecorder() {
    WriterFree(writer);
    std::free(pcmBuffer);
    up_mutex_destroy(lock);
    up_event_destroy(wakeEvent);
    up_event_destroy(endEvent);
}

RecorderRef RecorderCreate() {
    RecorderRef r(new (std::nothrow) SoundRecorder);
    if (r) Recorders().MakeCurrent(r);
    return r;
}

int RecorderReportToModule(SoundRecorder* recorder, int code, int stopRequested) {
    // The module has this stream as its active one already: the report would change nothing.
    const ModuleContext* held = t_heldModule;
    if (code == RecorderEventProgress && held &&
        held->activeStream.load() == static_cast<void*>(recorder->stream.load())) {
        return 0;
    }
    if (!recorder->hasModule) return OnRecordingEvent(recorder->stream, code, stopRequested);
    return OnRecordingEventIn(recorder->module.lock(), recorder->stream, code, stopRequested);
}

void* RecorderHandle(const SoundRecorder* recorder) {
    return Recorders().Handle(recorder);
}

RecorderRef RecorderAcquire(const void* handle) {
    return Recorders().Acquire(handle);
}

RecorderRef RecorderCurrent() {
    return Recorders().Current();
}

void RecorderDestroy(const RecorderRef& recorder) {
    if (!recorder || recorder->destroyed.exchange(true)) return;
    RecorderStop(recorder.get(), kStreamStopBoundMs);
    RecorderCloseInput(recorder.get());
    Recorders().Unregister(recorder.get());
}

int RecorderSetUp(const RecorderRef& recorder, const char* fileName, int32_t sampleRate,
                  int32_t channels) {
    SoundRecorder* r = recorder.get();
    r->writer = WriterCreate();
    if (!r->writer) return -1;
    if (WriterOpenFormat(r->writer, fileName) != 1 ||
        WriterAddAudioStream(r->writer, sampleRate, channels) != 1) {
        MediaFileRelease(r->writer, up_direction::input);
        return -1;
    }
    if (RecorderOpenInput(r, sampleRate, channels) != 1) return -1;
    // Without its thread the recorder still stands (threadOwned stays false): the host's stop
    // then closes the stream and finishes the file.
    RecorderStartThread(recorder);
    return 1;
}

bool RecorderStartThread(const RecorderRef& recorder) {
    SoundRecorder* r = recorder.get();
    // Marked before the thread exists: a stop that comes before the thread's first turn must
    // neither take the recorder for one without a thread nor destroy it under the thread.
    r->running = 1;
    r->threadOwned = true;
    if (StartStreamThread<RecordingThread>(recorder) == 0) {
        r->threadOwned = false;
        r->running = 0;
        return false;
    }
    return true;
}

namespace {
// The input's open: the audio library's fresh start, the device's open and its start, each of
// which a server that stops meanwhile holds for ever. What it leaves is the recorder's only once
// it has returned.
class InputOpenJob : public AudioStreamOpenJob {
  public:
    InputOpenJob(int32_t sampleRate, int32_t channels) : rate_(sampleRate), channels_(channels) {}

    void Run() override {
        if (!Start()) return;
        Open(g_recorderInputDevice.load()(), up_direction::input, channels_, paInt16, rate_, 1024,
             paClipOff);
        if (stream && Pa_StartStream(stream) != paNoError) {
            AudioLibraryStreamFailed();
            Discard();
        }
    }

  private:
    int32_t rate_;
    int32_t channels_;
};
}  // namespace

int RecorderOpenInput(SoundRecorder* r, int32_t sampleRate, int32_t channels) {
    if (!r) return 0;
    if (r->streamOpen) return 1;
    const int32_t streamChannels = channels == 0 ? 2 : channels;
    if (!r->writer || streamChannels <= 0) {
        RecorderCloseInput(r);
        return 0;
    }
    std::shared_ptr<InputOpenJob> job;
    try {
        job = std::make_shared<InputOpenJob>(sampleRate, streamChannels);
    } catch (const std::bad_alloc&) {
    }
    if (!job || !RunAudioLibraryJob(job) || !job->stream) {
        // Nothing of the library is this recorder's: only the writer goes.
        RecorderCloseInput(r);
        return 0;
    }
    {
        std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
        r->stream = job->stream;
        r->libraryStarted = job->libraryStarted;
    }
    r->framesPerRead = static_cast<int32_t>(r->writer->frameSize);
    r->pcmBufferBytes = r->framesPerRead * streamChannels * 2;
    r->pcmBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(r->pcmBufferBytes), 1));
    if (!r->pcmBuffer) {
        RecorderCloseInput(r);
        return 0;
    }
    r->streamOpen = 1;
    return 1;
}

void RecorderCloseInput(SoundRecorder* r) {
    if (!r) return;
    StreamCloseAll(*r);
    up_lock_guard hold(r->lock);
    std::free(r->pcmBuffer);
    r->pcmBuffer = nullptr;
    r->pcmBufferBytes = 0;
    WriterFree(r->writer);
    r->writer = nullptr;
}

void RecorderStart(SoundRecorder* r) {
    if (!r || !r->streamOpen) return;
    up_lock_guard hold(r->lock);
    // The stream runs since its open.
    if (r->state != RecorderIdle || !r->stream) return;
    r->state = RecorderRecording;
    up_event_signal(r->wakeEvent);
    // Under both locks the stream reported is still open. Bounded: a device open held by a hung
    // server keeps the library's lock, and the first report is not worth the host's wait.
    AudioLibraryHold library;
    if (library.held()) StreamReport(*r, RecorderEventProgress);
}

int RecorderStop(SoundRecorder* r, int timeoutMs) {
    if (!r || !r->streamOpen || !r->running) return -1;
    {
        up_lock_guard hold(r->lock);
        if (r->state == RecorderIdle) {
            r->state = RecorderStopping;
            up_event_signal(r->wakeEvent);
        } else if (r->state == RecorderRecording) {
            r->state = RecorderStopping;  // the thread is reading, not waiting
        }
    }
    r->stopRequested = 1;
    const int64_t deadline = StreamNowNs() + int64_t{timeoutMs} * 1000000;
    while (r->running && StreamNowNs() < deadline) {
        if (!r->endEvent) {
            up_sleep_ms(20);
        } else if (up_event_wait(r->endEvent, nullptr, 20) != UP_WAIT_TIMEOUT) {
            break;
        }
    }
    return 1;
}

bool RecorderAbandon(SoundRecorder* r, bool byMonitor, int timeoutMs) {
    if (!r) return false;
    return StreamAbandon(*r, Recorders(), kRecordingStream, byMonitor, timeoutMs, [r] {
        r->stopRequested = 1;
        // What the thread has read is in the writer, and the thread may never come back from the
        // audio library: the file is finished here, before the host hears of the end. A thread
        // that does come back finds it closed. It holds the lock only between its audio calls.
        up_lock_guard hold(r->lock);
        if (r->writer) MediaFileRelease(r->writer, up_direction::input);
    });
}

int64_t RecorderAudioCallMs(const SoundRecorder* r) {
    return r ? StreamAudioCallMs(*r) : 0;
}
