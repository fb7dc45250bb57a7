// The eight playback exports.
#include <chrono>
#include <mutex>

#include "core/guard.h"
#include "core/module.h"
#include "playback/audio_file_reader.h"
#include "playback/sound_player.h"
#include "port/sys.h"
#include "port/text.h"
#include "tonvela.h"

namespace {
constexpr int kModePollMs = 5;
// The handshake of a stop that gives a stream up; the monitor thread is waiting then, and answers
// at once.
constexpr int kAbandonHandshakeMs = 500;

// Two host threads opening at once would both pass the mode check and orphan one player.
std::mutex g_openMutex;

// The context when the module is playing, else null.
ModuleRef PlayingModule() {
    ModuleRef ctx = ModuleAcquire();
    if (ctx && ctx->mode == ModePlaying) return ctx;
    return nullptr;
}

// A player whose thread runs and whose end the module has not heard of: a second one would
// leave it without a handle that reaches it.
bool PlaybackUnended() {
    PlayerRef p = PlayerAcquireCurrent();
    return p && p->threadAlive == 1 && p->endDone == 0;
}

TvPlayer* OpenSoundFile(const TvChar16* path, int* error, TvWindow window) {
    std::lock_guard<std::mutex> serial(g_openMutex);
    auto setError = [error](int value) {
        if (error) *error = value;
    };
    ModuleRef ctx = ModuleAcquire();
    if (!ctx || ctx->mode == ModePlaying || ctx->mode == ModeRecording || PlaybackUnended()) {
        setError(TV_ERR_STATE);
        return nullptr;
    }
    if (!ModuleClaimMode(*ctx, ModePlaying)) {
        setError(TV_ERR_STATE);  // a recording or a volume probe's caller came first
        return nullptr;
    }
    ctx->playbackWindow = window;
    setError(TV_OK);
    // A path that does not convert is empty, and the reader reports it as unopenable.
    char narrow[UP_NARROW_CAPACITY];
    if (!up_path_to_narrow(path, narrow)) narrow[0] = '\0';

    PlayerRef player = PlayerCreate();
    MediaFile* reader = nullptr;
    int opened = player ? ReaderOpen(&reader, narrow) : -1;
    if (player) {
        up_lock_guard hold(player->lock);
        player->reader = reader;
    }
    if (opened < 0) {
        ReaderFree(reader);
        if (player) {
            player->reader = nullptr;
            PlayerDestroy(player.get());
        }
        ModuleSetMode(*ctx, ModeIdle);
        setError(TV_ERR_FAILED);
        return nullptr;
    }
    player->module = ctx;
    player->hasModule = true;
    player->callback = &PlayerReportToModule;
    return static_cast<TvPlayer*>(PlayerHandle(player.get()));
}

// Waits, bounded by `deadline`, until the module has heard of the player's end.
bool WaitEndDone(const SoundPlayer& p, std::chrono::steady_clock::time_point deadline) {
    while (p.endDone == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        up_sleep_ms(kModePollMs);
    }
    return true;
}

void StopPlay(TvPlayer* handle) {
    ModuleRef ctx = PlayingModule();
    if (!ctx || !handle) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamStopBoundMs);
    PlayerRef player = PlayerAcquire(handle);
    int r = player ? PlayerStop(*player, kStreamStopBoundMs) : -2;
    if (r == 1) {
        // This player's own end, not the module's mode: another host thread may open the next
        // file as soon as the mode is idle, and that playback's mode is not this stop's to await.
        if (!WaitEndDone(*player, deadline)) {
            // The thread is stuck in the audio server: give the stream up.
            PlayerAbandon(*player, false, kAbandonHandshakeMs);
            WaitEndDone(*player, deadline + std::chrono::milliseconds(kAbandonHandshakeMs));
        }
    } else if (r == -1) {
        PlayerDestroy(player.get());
        ModuleSetMode(*ctx, ModeIdle);
    } else {
        // A handle that is not the live player only brings the module out of playing when no
        // player exists any more; a live playback is left alone, and so is an open between its
        // claim of the mode and its player's creation (it holds the open mutex).
        std::lock_guard<std::mutex> serial(g_openMutex);
        if (!PlayerExists()) ModuleChangeModeFrom(*ctx, ModePlaying, ModeIdle);
    }
}

int Duration(TvPlayer* handle, int64_t* durationMs) {
    if (!PlayingModule()) return TV_ERR_STATE;
    int64_t d = -1;
    if (PlayerRef player = PlayerAcquire(handle)) {
        up_lock_guard hold(player->lock);
        int32_t bitRate, rate, channels, ms, format;
        if (ReaderGetInfo(player->reader, &bitRate, &rate, &channels, &ms, &format) == 1) {
            // Zeros get the same defaults as in playback, so no zero rate reaches the position.
            player->bitRate = bitRate == 0 ? 64000 : bitRate;
            player->sampleRate = rate == 0 ? 44100 : rate;
            player->channels = channels == 0 ? 2 : channels;
            player->durationMs = ms;
            player->sampleFormat = format;
        }
        d = player->durationMs;
    }
    if (d <= 0) return TV_ERR_DURATION;
    if (!durationMs) return TV_ERR_FAILED;
    *durationMs = d;
    return TV_OK;
}
}  // namespace

void PlaybackEndOnUninit() {
    // An open that began before the context was released finishes first, so its player is ended.
    std::lock_guard<std::mutex> serial(g_openMutex);
    PlayerRef player = PlayerAcquireCurrent();
    if (!player) return;
    const auto start = std::chrono::steady_clock::now();
    if (PlayerStop(*player, kStreamStopBoundMs) == -1) PlayerDestroy(player.get());
    // The next context's idle poll restarts the audio library: this thread must be done with it.
    // One stuck in the audio server is given up; it finishes on its own and tells nobody.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    int left = kStreamStopBoundMs - static_cast<int>(spent);
    if (!PlayerWaitThreadDone(*player, left > 0 ? left : 0)) PlayerAbandon(*player, false, 0);
}

bool PlaybackSupervise(ModuleContext& ctx) {
    PlayerRef player = PlayerAcquireCurrent();
    if (!player || !player->hasModule || player->module.lock().get() != &ctx) return false;
    if (PlayerAudioCallMs(*player) < ModuleStreamStallMs()) return false;
    return PlayerAbandon(*player, true, 0);
}

extern "C" {

TONVELA_API TvPlayer* PhoneOpenSoundFile(const TvChar16* path, int /*unused*/, int* error,
                                         TvWindow window) {
    return GuardedCall(static_cast<TvPlayer*>(nullptr),
                       [&] { return OpenSoundFile(path, error, window); });
}

TONVELA_API int PhonePlaySoundFile(TvPlayer* player) {
    return GuardedCall(0, [&] {
        if (!player || !PlayingModule()) return 0;
        return PlayerStart(PlayerAcquire(player));
    });
}

TONVELA_API void PhoneStopPlay(TvPlayer* player) {
    GuardedCall([&] { StopPlay(player); });
}

TONVELA_API int PausePlay(TvPlayer* player) {
    return GuardedCall(TV_ERR_STATE, [&] {
        if (!PlayingModule()) return TV_ERR_STATE;
        if (PlayerRef p = PlayerAcquire(player)) PlayerPause(*p);
        return TV_OK;
    });
}

TONVELA_API int ResumePlay(TvPlayer* player) {
    return GuardedCall(TV_ERR_STATE, [&] {
        if (!PlayingModule()) return TV_ERR_STATE;
        PlayerStart(PlayerAcquire(player));
        return TV_OK;
    });
}

TONVELA_API int GetCurPos(TvPlayer* player, int64_t* positionMs) {
    return GuardedCall(TV_ERR_STATE, [&] {
        if (!PlayingModule()) return TV_ERR_STATE;
        if (!positionMs) return TV_ERR_FAILED;
        int64_t position = -1;
        if (PlayerRef p = PlayerAcquire(player)) position = PlayerPositionMs(*p);
        *positionMs = position < 0 ? 0 : position;
        return TV_OK;
    });
}

TONVELA_API int SetCurPos(TvPlayer* player, int64_t positionMs) {
    return GuardedCall(TV_ERR_STATE, [&] {
        if (!PlayingModule()) return TV_ERR_STATE;
        int64_t duration = 0;
        if (Duration(player, &duration) < 0) return TV_ERR_DURATION;
        if (positionMs > duration) return TV_ERR_DURATION;
        if (positionMs < 0) positionMs = 0;
        auto fraction =
            static_cast<float>(static_cast<double>(positionMs) / static_cast<double>(duration));
        if (PlayerRef p = PlayerAcquire(player)) PlayerRequestSeek(*p, fraction);
        return TV_OK;
    });
}

TONVELA_API int GetDuration(TvPlayer* player, int64_t* durationMs) {
    return GuardedCall(TV_ERR_STATE, [&] { return Duration(player, durationMs); });
}

}  // extern "C"
