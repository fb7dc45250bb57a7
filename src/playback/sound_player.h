// The sound player: one file at a time on the module's default output device, decoded by the
// audio file reader and written packet by packet by the player's own thread.
//
// Locks: the player's `lock`, then AudioLibraryMutex(), never the reverse. Neither is held across
// a blocking write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/stream_end.h"
#include "media/media_file.h"
#include "port/sys.h"

enum PlayerState : int32_t {
    PlayerNotStarted = StreamIdle,
    PlayerPlaying = StreamRunning,
    PlayerPaused = StreamPaused,
    PlayerStopping = StreamStopping,
    PlayerFailed = StreamFailed,
};

struct SoundPlayer;
struct ModuleContext;
// Receives the player's events (PlayerEvent* of core/module.h); the result is ignored.
using PlayerCallback = int (*)(SoundPlayer* player, int code, int stopRequested);

struct SoundPlayer {
    SoundPlayer();
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    MediaFile* reader = nullptr;
    std::atomic<void*> stream{nullptr};  // the PortAudio stream
    up_mutex* lock = nullptr;
    up_event* wakeEvent = nullptr;
    up_event* endEvent = nullptr;
    // Under `lock`. 64-bit: 32 bits wrap after 3.4 h of 44.1 kHz 16-bit stereo.
    int64_t bytesPlayed = 0;
    std::atomic<int32_t> state{PlayerNotStarted};  // changes under `lock`
    std::atomic<int32_t> streamOpen{0};
    std::atomic<int32_t> running{0};
    // 1 from the thread's creation until it has closed the stream and the audio library.
    std::atomic<int32_t> threadAlive{0};
    std::atomic<int32_t> seekPending{0};
    // Stream facts, under `lock`.
    int32_t bitRate = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t sampleFormat = 0;
    int32_t durationMs = 0;
    float seekFraction = 0.0f;     // under `lock`
    std::vector<int16_t> widened;  // the playback thread's 16-bit copy of 8-bit sound
    std::atomic<int32_t> stopRequested{0};
    std::atomic<PlayerCallback> callback{nullptr};

    // The module hears of the end once: from the thread as it ends, or from whoever gives up on a
    // thread stuck in the audio server (PlayerAbandon). The first to set endClaimed does it;
    // endDone is set once the module has been told.
    std::atomic<int32_t> endClaimed{0};
    std::atomic<int32_t> endDone{0};
    std::atomic<int32_t> abandoned{0};
    // When the thread entered the audio-library call it is in now (steady-clock ns), 0 outside.
    std::atomic<int64_t> audioCallSinceNs{0};

    // The playback thread's own: its initialisation of the audio library, and the device
    // buffer's size in frames and the rate it was opened with.
    bool libraryStarted = false;
    long queueFrames = 0;
    int32_t sampleRateOpened = 0;
    uint64_t serial = 0;  // makes the host's handle (PlayerHandle); never reused in the process
    // The module context the player was opened in; its events go there only.
    std::weak_ptr<ModuleContext> module;
    bool hasModule = false;
};

// The record lives while the process's CurrentPlayer, the playback thread or a caller holds a
// reference, so a stopper never waits on freed memory.
using PlayerRef = std::shared_ptr<SoundPlayer>;

// Makes a player and makes it CurrentPlayer; null when out of memory.
PlayerRef PlayerCreate();
// The host's handle of a player: not its address, which a later player may be given again, but
// a value of its own that no other player of the process and no recorder ever has.
void* PlayerHandle(const SoundPlayer* player);
// The player behind a handle from the host if it is CurrentPlayer's; null otherwise. The handle is
// only compared, never dereferenced.
PlayerRef PlayerAcquire(const void* handle);
// CurrentPlayer, or null.
PlayerRef PlayerAcquireCurrent();
// True while some player is CurrentPlayer.
bool PlayerExists();
// Ends the player's life as CurrentPlayer and frees its reader; nothing unless it is current.
void PlayerDestroy(SoundPlayer* player);

int PlayerStart(const PlayerRef& player);  // thread id when this call starts it, else 0
void PlayerPause(SoundPlayer& player);
// 1 stopped or ending, -1 never started, -2 not current. Waits at most timeoutMs for the thread to
// leave its loop.
int PlayerStop(SoundPlayer& player, int timeoutMs);
// Gives up on a player whose thread is stuck in the audio server: it is no longer current, its
// stream is forgotten, the module it was opened in is idle (ModuleSetModeByMonitor when
// `byMonitor`, else a handshake of at most timeoutMs) and its playback window hears
// MsgStreamFinished unless the host had asked for the stop. The thread ends on its own when the
// call returns and tells nobody. False when the thread had already begun its own end.
bool PlayerAbandon(SoundPlayer& player, bool byMonitor, int timeoutMs);
// Milliseconds the thread has been inside its current audio-library call; 0 outside one.
int64_t PlayerAudioCallMs(const SoundPlayer& player);
void PlayerRequestSeek(SoundPlayer& player, float fraction);
// Waits until the player's thread, if it has one, is done with the audio library: another
// context's fresh start would otherwise close the stream under its writes.
// False when it is still busy after timeoutMs.
bool PlayerWaitThreadDone(SoundPlayer& player, int timeoutMs);
// Position in ms from the bytes played, in steps of 1000 / frame size ms; -1 when none is known.
int64_t PlayerPositionMs(SoundPlayer& player);

// Test seam: a stopper that is slow to look again after each wait for the thread's end (ms), as
// when its thread is descheduled right then.
extern std::atomic<int> g_playerStopperDelayMs;

// Bytes for `ms` at `rate`, whole frames. 64-bit so that long positions do not wrap.
int64_t BytesForMs(int32_t rate, int64_t ms, int32_t frameSize);

// The callback that PhoneOpenSoundFile installs: reports to the module core.
int PlayerReportToModule(SoundPlayer* player, int code, int stopRequested);

// The playback's hooks of the core (ModuleHooks), in playback_exports.cpp. At Uninit the playback
// still running ends as the host's stop would: left running it could never be stopped, since the
// stop needs the module playing, and the next module's fresh start of the audio library would
// close its stream under it.
bool PlaybackSupervise(ModuleContext& ctx);
void PlaybackEndOnUninit();
