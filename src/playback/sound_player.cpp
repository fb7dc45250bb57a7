#include "playback/sound_player.h"

#include <portaudio.h>

#include <new>

#include "core/guard.h"
#include "core/module.h"
#include "core/stream_registry.h"
#include "devices/audio_library.h"
#include "devices/stream_end.h"
#include "playback/audio_file_reader.h"

std::atomic<int> g_playerStopperDelayMs{0};

namespace {
constexpr int kFramesPerBuffer = 1024;
constexpr int kPausedWaitMs = 5000;
constexpr int kStopWaitSliceMs = 20;
constexpr int kStartPollMs = 5;
constexpr long kDrainSlackMs = 250;

// CurrentPlayer. Never destroyed: a playback thread may still end after static destructors ran.
// Handles carry the top bit, which no user-space address and no recorder handle has.
StreamRegistry<SoundPlayer>& Players() {
    static auto* registry =
        new StreamRegistry<SoundPlayer>(uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1));
    return *registry;
}

bool IsCurrent(const SoundPlayer* p) {
    return Players().IsCurrent(p);
}

using AudioCall = StreamAudioCall<SoundPlayer>;

// On a playback thread, the module its player reports to, which the thread holds while it plays.
thread_local const ModuleContext* t_heldModule = nullptr;

// Under `lock`.
int32_t FrameBytes(const SoundPlayer& p) {
    return p.channels * SampleFormatBytes(p.sampleFormat);
}

// Under `lock`.
int64_t PositionLocked(const SoundPlayer& p) {
    int32_t frame = FrameBytes(p);
    if (p.sampleRate <= 0 || frame <= 0) return -1;
    // The division by the rate comes first: positions move in steps of 1000 / frame size ms.
    int64_t q = p.bytesPlayed / p.sampleRate;
    return static_cast<int64_t>(static_cast<double>(q) * 1000.0 / frame);
}

void ApplyFactDefaults(SoundPlayer& p) {
    if (p.bitRate == 0) p.bitRate = 64000;
    if (p.sampleRate == 0) p.sampleRate = 44100;
    if (p.channels == 0) p.channels = 2;
}

// Under `lock`: the reader's facts into the player, with the defaults for zeros.
void TakeFacts(SoundPlayer& p) {
    if (ReaderGetInfo(p.reader, &p.bitRate, &p.sampleRate, &p.channels, &p.durationMs,
                      &p.sampleFormat) == 1) {
        ApplyFactDefaults(p);
    }
}

void PlayerCloseAll(SoundPlayer& p) {
    StreamCloseAll(p);
    up_lock_guard hold(p.lock);
    ReaderFree(p.reader);
}

PaSampleFormat PaFormatOf(int32_t code) {
    switch (code) {
        case SampleFormatU8:
            return paUInt8;
        case SampleFormatS16:
            return paInt16;
        case SampleFormatS32:
            return paInt32;
        case SampleFormatFloat:
            return paFloat32;
        default:
            return 0;
    }
}

// The output's open: the audio library's fresh start and the device's open, which a server that
// stops meanwhile, or a device gone before the server's stream is linked, holds for ever. What it
// leaves is the player's only once it has returned.
class OutputOpenJob : public AudioStreamOpenJob {
  public:
    OutputOpenJob(int32_t rate, int32_t channels, int32_t format)
        : rate_(rate), channels_(channels), format_(format) {}

    void Run() override {
        if (!Start()) return;
        // 8-bit sound goes out widened to 16 bits: where the device runs dry (the drain at the
        // end, an underrun) the layers below fill with zero bytes, which in unsigned 8-bit is
        // full-scale DC, not silence.
        const PaSampleFormat paFormat =
            PaFormatOf(format_ == SampleFormatU8 ? SampleFormatS16 : format_);
        Open(AudioLibraryDefaultOutputDevice(), up_direction::output, channels_, paFormat, rate_,
             kFramesPerBuffer, paDitherOff);
    }

  private:
    int32_t rate_;
    int32_t channels_;
    int32_t format_;
};

int PlayerOpenStream(SoundPlayer& p, int32_t rate, int32_t channels, int32_t format) {
    if (p.streamOpen == 1) return 1;
    std::shared_ptr<OutputOpenJob> job;
    try {
        job = std::make_shared<OutputOpenJob>(rate, channels, format);
    } catch (const std::bad_alloc&) {
    }
    bool ran = false;
    if (job) {
        // Counted as the thread's call into the audio library, so the monitor gives the stream
        // up as soon as the open is held longer than a stream's write may be.
        AudioCall call(p);
        ran = RunAudioLibraryJob(job);
    }
    // An open that failed or was given up leaves nothing of the library to the player.
    if (!ran || !job->stream) {
        PlayerCloseAll(p);
        return 0;
    }
    p.libraryStarted = job->libraryStarted;
    up_lock_guard hold(p.lock);
    p.stream = job->stream;
    p.streamOpen = 1;
    p.bytesPlayed = 0;
    return 1;
}

void SetState(SoundPlayer& p, int32_t state) {
    up_lock_guard hold(p.lock);
    p.state = state;
}

// Closing the stream drops what is still queued for the device, which at a low sample rate is
// the last few hundred ms of the file. At a natural end the queue plays out first; a stop from
// the host still cuts it short.
void DrainQueued(SoundPlayer& p) {
    void* stream = p.stream.load();
    if (!stream || p.queueFrames <= 0 || p.sampleRateOpened <= 0) return;
    const long limitMs = 1000L * p.queueFrames / p.sampleRateOpened + kDrainSlackMs;
    for (long waited = 0; waited < limitMs && p.state == PlayerPlaying; waited += kStartPollMs) {
        long free;
        {
            AudioCall call(p);
            free = Pa_GetStreamWriteAvailable(stream);
        }
        if (free < 0 || free >= p.queueFrames) break;
        up_sleep_ms(kStartPollMs);
    }
}

void EndOfData(SoundPlayer& p) {
    if (p.streamOpen == 1) {
        int64_t remaining;
        {
            up_lock_guard hold(p.lock);
            remaining = p.durationMs - PositionLocked(p);
        }
        // Let a short tail of what was written reach the speaker before the stream is closed.
        if (remaining > 0 && remaining < 500) {
            up_event_wait(p.wakeEvent, nullptr, static_cast<int>(remaining));
        }
        DrainQueued(p);
    }
    SetState(p, PlayerStopping);
}

// The host's seek, when one waits: the reader jumps and the position follows.
void TakePendingSeek(SoundPlayer& p) {
    if (p.seekPending != 1) return;
    StreamReport(p, PlayerEventSeek);
    float fraction;
    {
        up_lock_guard hold(p.lock);
        fraction = p.seekFraction;
        p.seekPending = 0;
    }
    ReaderSeek(p.reader, fraction);
    up_lock_guard hold(p.lock);
    auto ms = static_cast<int64_t>(static_cast<double>(p.durationMs) * fraction);
    p.bytesPlayed = BytesForMs(p.sampleRate, ms, FrameBytes(p));
}

// 1 with the next packet (maybe 0 bytes); 0 or below when no data comes: the end.
int DecodePacket(SoundPlayer& p, uint8_t** data, int32_t* bytes) {
    return p.reader ? ReaderDecodePacket(p.reader, data, bytes) : 0;
}

// The stream is opened with the facts of the first data: some decoders only know them once
// they have produced a frame. False when it cannot be opened or started.
bool OpenOnFirstData(SoundPlayer& p) {
    int32_t rate, channels, format;
    {
        up_lock_guard hold(p.lock);
        TakeFacts(p);
        rate = p.sampleRate;
        channels = p.channels;
        format = p.sampleFormat;
    }
    if (!PlayerOpenStream(p, rate, channels, format)) return false;
    PaError started;
    {
        AudioCall call(p);
        started = Pa_StartStream(p.stream.load());
    }
    if (started != paNoError) return false;
    // Nothing is queued yet: all the device's buffer is free. Counted as a call into the audio
    // library too: a server that hangs right now holds it.
    {
        AudioCall call(p);
        p.queueFrames = Pa_GetStreamWriteAvailable(p.stream.load());
    }
    p.sampleRateOpened = rate;
    return true;
}

// 8-bit sound goes out as 16-bit.
const void* Widen(SoundPlayer& p, const uint8_t* data, int32_t bytes) {
    p.widened.resize(static_cast<size_t>(bytes));  // grows to the largest packet, then stays
    for (int32_t i = 0; i < bytes; ++i) {
        p.widened[static_cast<size_t>(i)] = static_cast<int16_t>((data[i] - 128) * 256);
    }
    return p.widened.data();
}

// False when the packet cannot be written: the output failed.
bool WritePacket(SoundPlayer& p, const uint8_t* data, int32_t bytes) {
    int32_t frame;
    bool widen;
    {
        up_lock_guard hold(p.lock);
        p.bytesPlayed += bytes;
        frame = FrameBytes(p);
        widen = p.sampleFormat == SampleFormatU8;
    }
    if (frame <= 0) return false;
    const void* out = widen ? Widen(p, data, bytes) : data;
    PaError err;
    {
        AudioCall call(p);
        err = Pa_WriteStream(p.stream.load(), out, static_cast<unsigned long>(bytes / frame));
    }
    return err == paNoError || err == paOutputUnderflowed;
}

void PlayingStep(SoundPlayer& p) {
    TakePendingSeek(p);
    StreamReport(p, PlayerEventProgress);

    uint8_t* data = nullptr;
    int32_t bytes = 0;
    if (DecodePacket(p, &data, &bytes) <= 0) {
        EndOfData(p);
        return;
    }
    if (p.streamOpen == 0) {
        if (bytes == 0) return;
        if (!OpenOnFirstData(p)) {
            SetState(p, PlayerFailed);
            return;
        }
    }
    if (!WritePacket(p, data, bytes)) {
        SetState(p, PlayerFailed);
        return;
    }
    StreamReport(p, PlayerEventProgress);
}

void PlaybackLoop(SoundPlayer& p) {
    p.running = 1;
    while (p.running == 1) {
        int32_t state;
        {
            up_lock_guard hold(p.lock);
            state = p.state;
        }
        switch (state) {
            case PlayerNotStarted:
            case PlayerPaused:
                if (up_event_wait(p.wakeEvent, nullptr, kPausedWaitMs) == UP_WAIT_NO_EVENT) {
                    up_sleep_ms(kStartPollMs);
                }
                break;
            case PlayerPlaying:
                PlayingStep(p);
                break;
            case PlayerStopping: {
                {
                    up_lock_guard hold(p.lock);
                    p.running = 0;
                }
                StreamCloseAll(p);
                up_lock_guard hold(p.lock);
                ReaderClose(p.reader);
                break;
            }
            case PlayerFailed: {
                {
                    up_lock_guard hold(p.lock);
                    p.running = 0;
                    StreamReport(p, PlayerEventError);
                }
                PlayerCloseAll(p);
                break;
            }
            default:
                break;
        }
    }
}

void PlaybackThread(const PlayerRef& self) {
    SoundPlayer& p = *self;
    GuardedCall([&] {
        // Held while the thread plays: the progress reports, two a packet, look nothing up.
        const ModuleRef module = p.hasModule ? p.module.lock() : nullptr;
        t_heldModule = module.get();
        PlaybackLoop(p);
        t_heldModule = nullptr;
    });
    t_heldModule = nullptr;
    GuardedCall([&] {
        // After a throw inside the loop nothing may stay open.
        if (p.stream.load() || p.libraryStarted) PlayerCloseAll(p);
    });
    p.running = 0;
    p.threadAlive = 0;
    up_event_signal(p.endEvent);
    // A player given up on while its thread was stuck has been reported already.
    if (p.endClaimed.exchange(1) == 0) GuardedCall([&] { StreamReport(p, PlayerEventEnd); });
    p.endDone = 1;
    GuardedCall([&] { PlayerDestroy(&p); });
    // The thread's reference goes last: a stopper still waiting keeps its own.
}
}  // namespace

SoundPlayer::SoundPlayer() {
    lock = up_mutex_create();
    wakeEvent = up_event_create();
    endEvent = up_event_create();
}

SoundPlayer::~SoundPlayer() {
    ReaderFree(reader);
    up_event_destroy(wakeEvent);
    up_event_destroy(endEvent);
    up_mutex_destroy(lock);
}

PlayerRef PlayerCreate() {
    PlayerRef p(new (std::nothrow) SoundPlayer);
    if (p) Players().MakeCurrent(p);
    return p;
}

void* PlayerHandle(const SoundPlayer* player) {
    return Players().Handle(player);
}

PlayerRef PlayerAcquire(const void* handle) {
    return Players().Acquire(handle);
}

PlayerRef PlayerAcquireCurrent() {
    return Players().Current();
}

bool PlayerExists() {
    return Players().Current() != nullptr;
}

void PlayerDestroy(SoundPlayer* player) {
    PlayerRef last = Players().Unregister(player);
    if (!last) return;
    up_lock_guard hold(player->lock);
    ReaderFree(player->reader);
}

int PlayerStart(const PlayerRef& player) {
    if (!player) return 0;
    SoundPlayer& p = *player;
    {
        up_lock_guard hold(p.lock);
        if (p.state == PlayerPaused) {
            p.state = PlayerPlaying;
            up_event_signal(p.wakeEvent);
            return 0;
        }
        if (p.state != PlayerNotStarted || p.running != 0) return 0;
        p.state = PlayerPlaying;
        p.threadAlive = 1;
    }
    uint32_t id = StartStreamThread<PlaybackThread>(player);
    if (id == 0) {
        // No thread behind the state: back to not started, so a stop does not wait for one.
        p.threadAlive = 0;
        SetState(p, PlayerNotStarted);
        return 0;
    }
    return static_cast<int>(id);
}

void PlayerPause(SoundPlayer& p) {
    if (!IsCurrent(&p) || p.streamOpen != 1) return;
    // Under the lock, so the stream reported is never one the thread has just closed.
    up_lock_guard hold(p.lock);
    if (p.state == PlayerPlaying) p.state = PlayerPaused;
    StreamReport(p, PlayerEventPause);
}

int PlayerStop(SoundPlayer& p, int timeoutMs) {
    if (!IsCurrent(&p)) return -2;
    const int64_t deadline = StreamNowNs() + int64_t{timeoutMs} * 1000000;
    int32_t state = p.state;
    if ((state == PlayerStopping || state == PlayerFailed) && p.streamOpen == 1) return 1;
    for (bool first = true;; first = false) {
        if (!first) {
            // The thread exists but has not entered its loop yet (or its creation is failing).
            while (p.running == 0 && p.state == PlayerPlaying && StreamNowNs() < deadline) {
                up_sleep_ms(kStartPollMs);
            }
        }
        up_lock_guard hold(p.lock);
        if (first && !IsCurrent(&p)) return -2;
        if (p.running == 0) {
            if (p.state == PlayerNotStarted) {
                // It can never be started now; the caller frees it.
                p.state = PlayerStopping;
                return -1;
            }
            // The thread has left its loop and is ending by itself (or never gets going).
            if (p.state != PlayerPlaying || StreamNowNs() >= deadline) return 1;
            continue;
        }
        if (p.state == PlayerPaused) {
            p.state = PlayerStopping;
            up_event_signal(p.wakeEvent);
        } else if (p.state == PlayerPlaying) {
            p.state = PlayerStopping;
        }
        p.stopRequested = 1;
        break;
    }
    while (p.running == 1 && StreamNowNs() < deadline) {
        int r = up_event_wait(p.endEvent, nullptr, kStopWaitSliceMs);
        if (int ms = g_playerStopperDelayMs) up_sleep_ms(ms);
        if (r == UP_WAIT_NO_EVENT) {
            up_sleep_ms(kStartPollMs);
        } else if (r != UP_WAIT_TIMEOUT) {
            break;
        }
    }
    return 1;
}

bool PlayerAbandon(SoundPlayer& p, bool byMonitor, int timeoutMs) {
    return StreamAbandon(p, Players(), kPlaybackStream, byMonitor, timeoutMs, [] {});
}

int64_t PlayerAudioCallMs(const SoundPlayer& p) {
    return StreamAudioCallMs(p);
}

bool PlayerWaitThreadDone(SoundPlayer& p, int timeoutMs) {
    for (int waited = 0; p.threadAlive == 1; waited += kStartPollMs) {
        if (waited >= timeoutMs) return false;
        up_sleep_ms(kStartPollMs);
    }
    return true;
}

void PlayerRequestSeek(SoundPlayer& p, float fraction) {
    if (!IsCurrent(&p) || p.streamOpen != 1 || p.running != 1) return;
    up_lock_guard hold(p.lock);
    if (p.state != PlayerPlaying) return;
    p.seekPending = 1;
    p.seekFraction = fraction;
}

int64_t PlayerPositionMs(SoundPlayer& p) {
    if (!IsCurrent(&p) || p.streamOpen != 1 || p.running != 1) return -1;
    up_lock_guard hold(p.lock);
    return PositionLocked(p);
}

int64_t BytesForMs(int32_t rate, int64_t ms, int32_t frameSize) {
    auto b = static_cast<int64_t>(rate / 1000.0 * static_cast<double>(ms) * frameSize);
    if (frameSize > 1) b -= b % frameSize;
    return b;
}

int PlayerReportToModule(SoundPlayer* player, int code, int stopRequested) {
    // The module has this stream as its active one already: the report would change nothing.
    const ModuleContext* held = t_heldModule;
    if (code == PlayerEventProgress && held && held->activeStream.load() == player->stream.load()) {
        return 0;
    }
    if (!player->hasModule) return OnPlaybackEvent(player->stream.load(), code, stopRequested);
    return OnPlaybackEventIn(player->module.lock(), player->stream.load(), code, stopRequested);
}
