// How a playback's or a recording's stream thread ends, one shape for both: the states it goes
// through, the close of its stream and the give-up of a thread stuck in the audio server.
//
// A record type T has, beside what core/stream_registry.h names, `up_mutex* lock`,
// `up_event* wakeEvent`, `std::atomic<void*> stream`, `bool libraryStarted`, an atomic integer
// `state`, the atomic integers `endClaimed` and `endDone`, and `hasModule` with `module`.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/module.h"
#include "core/stream_registry.h"
#include "devices/audio_library.h"
#include "port/sys.h"

// The states of a stream's thread, numbered alike for the player and the recorder; each uses
// those it has.
enum StreamState : int32_t {
    StreamIdle = 0,  // a player not started, a recorder waiting for its start
    StreamRunning = 1,
    StreamPaused = 2,
    StreamStopping = 3,
    StreamFailed = 4,  // reported as an error, then ended as a stop
};

// The module forgets `stream`, under the audio library's lock, since a volume export on another
// thread may be using it as the active stream; then it is closed without any lock, counted as an
// audio-library call of the thread whose clock is `audioCallSinceNs`. Nothing for null.
void StreamForgetAndClose(void* stream, std::atomic<int64_t>& audioCallSinceNs);

// Closes the record's stream and ends the audio library's start its open made, each once. The
// stream is taken under the record's lock, which other threads hold while they report it: after
// the take none reports it again. Nothing else runs under that lock, since a frozen server can
// hold the close for ever and a host's stop must still get the lock. A record that holds neither
// never waits for the audio library's lock, which a hung open may keep.
template <typename T>
void StreamCloseAll(T& record) {
    void* stream;
    {
        up_lock_guard hold(record.lock);
        stream = record.stream.exchange(nullptr);
    }
    StreamForgetAndClose(stream, record.audioCallSinceNs);
    if (record.libraryStarted) {
        record.libraryStarted = false;
        AudioLibraryTerminate();
    }
}

// What differs between the kinds in a give-up: the module's mode while the stream runs and the
// window that hears MsgStreamFinished, as at the thread's own end (OnPlaybackEventIn,
// OnRecordingEventIn).
struct StreamKind {
    int32_t mode;
    // A playback's own window, taken before the module is idle and told only when the host had
    // not asked for the stop (its return answers that); else the module's window, always told.
    bool playbackWindow;
};
constexpr StreamKind kPlaybackStream{ModePlaying, true};
constexpr StreamKind kRecordingStream{ModeRecording, false};

// The module's side of a give-up, in `ctx` only if it is still the process's context: it
// forgets `stream` if that is the active one (no other stream's), becomes idle if it is still in
// the kind's mode (ModuleSetModeByMonitor when `byMonitor`, else a handshake of at most
// timeoutMs), and the kind's window hears of the end.
void StreamAbandonInModule(const ModuleRef& ctx, void* stream, StreamKind kind, bool byMonitor,
                           int timeoutMs, const std::atomic<int32_t>& stopRequested);

// Gives up on a record whose thread is stuck in the audio server; false, with nothing done, when
// its end was claimed already (by the thread as it ends, or by another give-up). Nothing here
// waits on the thread, which may hold the record's lock: it is told to stop, and when its call
// returns it ends and tells nobody. The record is no longer current, its stream no longer holds
// back the next ones, `finish` runs, and then the module hears of the end.
template <typename T, typename Finish>
bool StreamAbandon(T& record, StreamRegistry<T>& registry, StreamKind kind, bool byMonitor,
                   int timeoutMs, Finish finish) {
    if (record.endClaimed.exchange(1) != 0) return false;
    record.abandoned = 1;
    record.state = StreamStopping;
    up_event_signal(record.wakeEvent);
    registry.Unregister(&record);  // the thread keeps its own reference
    void* stream = record.stream.load();
    AudioLibraryStreamAbandoned(stream);
    finish();
    ModuleRef ctx = record.hasModule ? record.module.lock() : ModuleAcquire();
    StreamAbandonInModule(ctx, stream, kind, byMonitor, timeoutMs, record.stopRequested);
    record.endDone = 1;
    return true;
}
