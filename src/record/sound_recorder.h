// The sound recorder: the default input device, read in blocking encoder-sized frames by its own
// RecordingThread, into an audio file writer. The recording exports drive it.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "devices/stream_end.h"
#include "media/media_file.h"
#include "port/sys.h"

struct SoundRecorder;
struct ModuleContext;
using RecorderRef = std::shared_ptr<SoundRecorder>;

// Reports progress and the end; the result is ignored.
using RecorderCallback = int (*)(SoundRecorder* recorder, int code, int stopRequested);

enum RecorderState : int32_t {
    RecorderIdle = StreamIdle,
    RecorderRecording = StreamRunning,
    RecorderStopping = StreamStopping,
};

// Shared ownership closes the lifetime race between the thread that frees the recorder and a
// stopper still waiting on it: the memory, the lock and the events go with the last reference;
// RecorderDestroy releases everything else at once.
struct SoundRecorder {
    SoundRecorder();
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    MediaFile* writer = nullptr;
    // Written under `lock` once the thread runs; read without it by a give-up.
    std::atomic<PaStream*> stream{nullptr};
    uint8_t* pcmBuffer = nullptr;
    up_mutex* lock = nullptr;
    up_event* wakeEvent = nullptr;  // wakes the idle thread
    int32_t pcmBufferBytes = 0;
    int32_t framesPerRead = 0;
    std::atomic<int32_t> state{RecorderIdle};
    int32_t streamOpen = 0;
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> stopRequested{0};
    std::atomic<RecorderCallback> callback{nullptr};

    // The thread signals this as it leaves its loop; the stopper waits on it. (Waiting on
    // wakeEvent would let the stopper swallow its own wake-up of an idle thread.)
    up_event* endEvent = nullptr;
    bool libraryStarted = false;           // this recorder's fresh start awaits its Pa_Terminate
    std::atomic<bool> threadOwned{false};  // a RecordingThread runs and will destroy the recorder
    std::atomic<bool> destroyed{false};
    uint64_t serial = 0;  // the host's handle; an address would come back for a later recorder
    // The module context the recording started in; its events go there only.
    std::weak_ptr<ModuleContext> module;
    bool hasModule = false;

    // The module hears of the end once: from the thread as it ends, or from whoever gives up on a
    // thread stuck in the audio server (RecorderAbandon). The first to set endClaimed does it;
    // endDone is set once the module has been told.
    std::atomic<int32_t> endClaimed{0};
    std::atomic<int32_t> endDone{0};
    std::atomic<int32_t> abandoned{0};
    // When the thread entered the audio-library call it is in now (steady-clock ns), 0 outside.
    std::atomic<int64_t> audioCallSinceNs{0};
    // The thread's own: since when every read has failed (0 while reads succeed).
    int64_t readsFailingSinceNs = 0;
};

// A new recorder registered as the process's current one, or null when memory is short.
RecorderRef RecorderCreate();
// Releases the writer, the stream and the buffers once, and unregisters the recorder; its memory
// goes with the last reference.
void RecorderDestroy(const RecorderRef& recorder);
// 1 set up, the thread started (also when it could not be started); -1 failed.
int RecorderSetUp(const RecorderRef& recorder, const char* fileName, int32_t sampleRate,
                  int32_t channels);
// Starts the RecordingThread, which holds a reference until it has destroyed the recorder. False
// when no thread could be made.
bool RecorderStartThread(const RecorderRef& recorder);
// 1 open and started; 0 failed, and everything it and the writer held is released.
int RecorderOpenInput(SoundRecorder* recorder, int32_t sampleRate, int32_t channels);
void RecorderCloseInput(SoundRecorder* recorder);
void RecorderStart(SoundRecorder* recorder);
// 1 stopped (or already stopping); -1 not open or the thread not running. Waits at most
// timeoutMs for the thread to leave its loop.
int RecorderStop(SoundRecorder* recorder, int timeoutMs);
// Gives up on a recorder whose thread is stuck in the audio server: it is no longer current, its
// stream is forgotten, the module it started in is idle (ModuleSetModeByMonitor when `byMonitor`,
// else a handshake of at most timeoutMs) and its window hears MsgStreamFinished. The thread
// finishes the file on its own when the call returns and tells nobody. False when the thread had
// already begun its own end.
bool RecorderAbandon(SoundRecorder* recorder, bool byMonitor, int timeoutMs);
// Milliseconds the thread has been inside its current audio-library call; 0 outside one.
int64_t RecorderAudioCallMs(const SoundRecorder* recorder);
// How long reads may keep failing before the recording ends: the device or its server is gone.
constexpr int kRecorderReadFailureEndMs = 500;

// The module's handler of recording events, as a RecorderCallback.
int RecorderReportToModule(SoundRecorder* recorder, int code, int stopRequested);

// The handle the host gets for a recorder, and the current recorder if `handle` is its handle,
// else null: a stale or foreign handle is never dereferenced.
void* RecorderHandle(const SoundRecorder* recorder);
RecorderRef RecorderAcquire(const void* handle);
// The current recorder, or null.
RecorderRef RecorderCurrent();

// The input device a recording opens; tests may replace it.
using RecorderInputDeviceFn = int (*)();
extern std::atomic<RecorderInputDeviceFn> g_recorderInputDevice;

// The recording's hooks of the core (ModuleHooks), in recording_exports.cpp. At Uninit the
// recording still running ends as the host's stop would, its file finished: left running it could
// never be stopped, and the next module's fresh start of the audio library would close its stream
// under it.
bool RecordingSupervise(ModuleContext& ctx);
void RecordingEndOnUninit();
