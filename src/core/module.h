// The module context, its modes, the mode handshake with the monitor thread and the stream-event
// handlers through which playback and recording report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "port/sys.h"
#include "tonvela.h"

struct ModuleContext;

// What the layers above the core do for it. The module's exports (src/exports) hand the table to
// ModuleInit, and every context keeps it for its life; a null entry is skipped.
struct ModuleHooks {
    // The idle poll that the monitor thread runs after every idle second.
    void (*idlePoll)(ModuleContext& ctx) = nullptr;
    // Run by the monitor thread about once a second while the module is playing or recording: a
    // stream whose thread has been stuck in the audio server for kStreamStallMs is given up, the
    // module is idle and the host hears MsgStreamFinished. True when one was given up.
    bool (*playbackSupervise)(ModuleContext& ctx) = nullptr;
    bool (*recordingSupervise)(ModuleContext& ctx) = nullptr;
    // Run by Uninit once the context is released, in this order: the playback and the recording
    // still running are ended, then (their threads joined) the audio library's instance.
    void (*playbackEndOnUninit)() = nullptr;
    void (*recordingEndOnUninit)() = nullptr;
    void (*audioLibraryEndOnUninit)() = nullptr;
};

enum ModuleMode : int32_t {
    ModeIdle = 0,
    ModeRecording = 1,
    ModePlaying = 2,
    ModeMixerAccess = 3,
    ModeShutdown = 4,
};

struct ModuleContext {
    ModuleContext();
    ~ModuleContext();
    ModuleContext(const ModuleContext&) = delete;
    ModuleContext& operator=(const ModuleContext&) = delete;

    std::atomic<TvWindow> window{nullptr};
    up_mutex* lock = nullptr;  // guards mode and monitorWaiting
    up_event* wakeEvent = nullptr;
    up_event* ackEvent = nullptr;
    up_event* doneEvent = nullptr;
    std::atomic<int32_t> mode{ModeIdle};
    std::atomic<int32_t> monitorRunning{0};
    std::atomic<int32_t> monitorWaiting{0};
    // Mode changes are numbered: each write of `mode` takes the next number under `lock`, and the
    // monitor thread, at the end of each pass, acknowledges every number it has seen by then. A
    // change is acknowledged once modeAcknowledged reaches its number, whatever other changes run
    // beside it (a single pending flag could be cleared by another change's end).
    std::atomic<uint64_t> modeRequested{0};
    std::atomic<uint64_t> modeAcknowledged{0};
    up_thread* monitorThread = nullptr;  // under the process's context mutex
    std::atomic<float> lastPlaybackVolume{-1.0f};
    std::atomic<float> lastSessionVolume{-1.0f};
    std::atomic<void*> activeStream{nullptr};  // the running playback's or recording's stream
    std::atomic<TvWindow> playbackWindow{nullptr};
    // 0 no monitor thread asked for, 1 being started, 2 the thread has entered its loop, 3 closed
    // by Uninit (no monitor starts any more): a second PhoneSetDeviceProp never starts a second
    // thread.
    std::atomic<int32_t> monitorStage{0};
    ModuleHooks hooks;  // set before the context is published, then never changed
};

using ModuleRef = std::shared_ptr<ModuleContext>;

// The process's context, or null. The reference keeps the record alive for the caller even when
// UninitPhoneAudModule runs meanwhile, so no worker ever touches freed memory.
ModuleRef ModuleAcquire();

// The bodies of the module's exports (InitPhoneAudModule, SetAudMessageHandle,
// PhoneSetDeviceProp, UninitPhoneAudModule); they may throw.
int ModuleInit(TvWindow window, const ModuleHooks& hooks);
void ModuleSetWindow(TvWindow window);
int ModuleSetDeviceProp(const TvChar16* name);
void ModuleUninit();

// Sets the mode and waits (50 ms slices, at most 30 s) until the monitor thread acknowledges.
// Returns at once when no monitor thread runs for the context.
void ModuleSetMode(ModuleContext& ctx, int32_t mode);
// The same for a playback, a recording or a volume operation that needs the devices: refused
// (false, nothing changed) while the module is playing, recording or shutting down. The test and
// the change are one step, so two operations that both saw the module idle never both proceed.
bool ModuleClaimMode(ModuleContext& ctx, int32_t mode);
// Changes the mode to `to` only if it is still `from`, the test and the change in one step (false
// when it was not): a playback or recording that claimed the module meanwhile keeps its mode.
bool ModuleChangeModeFrom(ModuleContext& ctx, int32_t from, int32_t to);
// ModuleChangeModeFrom, waiting at most timeoutMs for the acknowledgement.
bool ModuleChangeModeFromWithin(ModuleContext& ctx, int32_t from, int32_t to, int timeoutMs);
// The number of 50 ms slices a mode change waits at most (600); tests shorten it.
extern std::atomic<int> g_modeChangeSlices;
// Test seam: a monitor thread slow in its last steps after it has left its loop (ms).
extern std::atomic<int> g_monitorLastStepsDelayMs;
// True while no mode change of this context awaits the monitor's acknowledgement.
bool ModuleModeAcknowledged(const ModuleContext& ctx);

// The handlers of the player's and the recorder's events; `stream` is the caller's stream (null
// while it has not been opened).
int OnPlaybackEvent(void* stream, int code, int stopRequested);
int OnRecordingEvent(void* stream, int code, int stopRequested);
// The same for the context a playback or recording started in: one that has been uninitialised
// since takes nothing, so a late end never sets a later context's mode.
int OnPlaybackEventIn(const ModuleRef& ctx, void* stream, int code, int stopRequested);
int OnRecordingEventIn(const ModuleRef& ctx, void* stream, int code, int stopRequested);

// Called before a stream is closed: the module forgets it as the active stream, so that no
// volume operation opens a mixer on a closed stream.
void ModuleForgetStream(void* stream);

// Starts a playback's or recording's thread so that it can be waited for: threads that have ended
// are joined at the next start, and every one by ModuleJoinStreamThreads. The identifier, or 0
// (the body is then gone, never run).
uint32_t ModuleStartStreamThread(std::unique_ptr<up_thread_body> body);
// Joins the stream threads, waiting at most timeoutMs in all; one still running then (held by a
// hung server) stays for a later join.
void ModuleJoinStreamThreads(int timeoutMs);

// How long a stop waits for a stream's thread before it gives the stream up (see the players' and
// recorders' abandoning), and how long a stream's thread may be inside one audio-library call
// before the monitor thread gives it up without a stop.
constexpr int kStreamStopBoundMs = 2500;
constexpr int kStreamStallMs = 4000;
// Within kStreamStallMs of a stream losing its device: not every audio library wakes a thread
// that waits on such a stream (PipeWire's ALSA plugin, for one just started).
constexpr int kLostStreamStallMs = 500;
// How long a stream's thread may be inside one audio-library call now before it is given up.
int ModuleStreamStallMs();
// From the monitor thread itself, which acknowledges it at the end of its pass: the mode becomes
// `to` if it is still `from`.
void ModuleSetModeByMonitor(ModuleContext& ctx, int32_t from, int32_t to);
// Posts MsgStreamFinished to a window that still exists.
void ModulePostFinished(TvWindow window);

// Test seam: when set, what the monitor thread runs instead of the context's idle poll.
using ModulePollFn = void (*)(ModuleContext& ctx);
extern std::atomic<ModulePollFn> g_modulePoll;

// Player and recorder event codes that the handlers read.
enum : int {
    PlayerEventProgress = 1,
    PlayerEventPause = 2,
    PlayerEventSeek = 3,
    PlayerEventEnd = 4,
    PlayerEventError = 5,
    RecorderEventProgress = 1,
    RecorderEventEnd = 3,
};
