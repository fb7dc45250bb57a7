// play: a sound file on the library's output device, with a progress line and keys.
#include <chrono>
#include <thread>

#include "cli.h"

namespace cli {
namespace {

const char kPlayHelp[] =
    "Usage: tonvela play FILE [--seek MS] [--volume N] [--flags CI,CO,DI,DO]\n"
    "\n"
    "Plays FILE (any sound file the media library decodes) on the library's output device,\n"
    "the handset's speaker unless the flags choose the other device, and exits 0 at its end;\n"
    "a playback that the audio cuts off (its server gone or stopped, its device gone) exits 4.\n"
    "  --seek MS     start MS milliseconds into the file, at the whole second at or before\n"
    "                it; the library takes a seek only once its output runs, so the file's\n"
    "                first packets (some tens of milliseconds of its start) are heard first\n"
    "  --volume N    set the playback volume (the output endpoint's, 0 to 65535) first\n"
    "\n"
    "On a terminal a progress line shows position, duration and state; the keys:\n"
    "  space   pause or resume        left/right   back or forward 5 s\n"
    "  q       stop                   down/up      back or forward 30 s\n" CLI_PLAY_STOP_HELP;

using Clock = std::chrono::steady_clock;

// A playback whose position stopped further than this short of the duration did not end by
// itself: the output failed under it.
constexpr int64_t kEndSlackMs = 1500;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class Player {
  public:
    Player(TvPlayer* player, int64_t durationMs) : player_(player), durationMs_(durationMs) {}

    int64_t duration() const { return durationMs_; }
    bool paused() const { return paused_; }

    int64_t Position() {
        int64_t pos = 0;
        if (GetCurPos(player_, &pos) == TV_OK && pos > 0) {
            everMoved_ = true;
            reached_ = pos;
            return pos;
        }
        return 0;
    }
    bool everMoved() const { return everMoved_; }
    // The last position the library gave; it reads 0 once the playback is ending.
    int64_t reached() const { return reached_; }

    void Toggle() {
        if (paused_) {
            if (ResumePlay(player_) == TV_OK) paused_ = false;
            if (!paused_ && pendingSeek_ >= 0) {
                SeekTo(pendingSeek_);
                pendingSeek_ = -1;
            }
        } else if (PausePlay(player_) == TV_OK) {
            paused_ = true;
        }
    }

    // A paused player drops seek requests: the seek waits for the resume.
    void SeekBy(int64_t fromMs, int64_t deltaMs) {
        if (durationMs_ <= 0) return;
        int64_t base = pendingSeek_ >= 0 ? pendingSeek_ : fromMs;
        int64_t target = base + deltaMs;
        if (target < 0) target = 0;
        if (target > durationMs_) target = durationMs_;
        if (paused_)
            pendingSeek_ = target;
        else
            SeekTo(target);
    }
    int64_t pendingSeek() const { return pendingSeek_; }

    // The library hands the target on as a 32-bit fraction of the duration, which can fall a
    // hair short and then lands a whole second early (7000 of 10000 ms on 6 s): 1 ms more keeps
    // it on the target's second.
    void SeekTo(int64_t target) { SetCurPos(player_, durationMs_ > target ? target + 1 : target); }

    void Stop() { PhoneStopPlay(player_); }

  private:
    TvPlayer* player_;
    int64_t durationMs_;
    bool paused_ = false;
    bool everMoved_ = false;
    int64_t reached_ = 0;
    int64_t pendingSeek_ = -1;
};

class StatusLine {
  public:
    explicit StatusLine(bool tty) : tty_(tty) {}
    bool Show(const std::string& line) {
        shown_ = true;
        return Out(tty_ ? ProgressText(line) : line + "\n");
    }
    void End() {
        if (tty_ && shown_) Out("\n");
        shown_ = false;
    }

  private:
    bool tty_;
    bool shown_ = false;
};

// True when the window holds MsgStreamFinished (other messages are dropped).
bool TakeFinished(HostWindow* window) {
    bool finished = false;
    Message m;
    while (window->Take(&m))
        if (m.message == MsgStreamFinished) finished = true;
    return finished;
}

}  // namespace

int CommandPlay(const std::vector<std::string>& args) {
    Parsed p;
    if (int rc = Begin("play", kPlayHelp, args, {"--seek", "--volume"}, &p); rc >= 0) return rc;
    if (p.positional.size() != 1) return Usage("play", "play takes one FILE");
    int64_t seekMs = -1, volume = -1;
    for (const auto& [name, value] : p.options) {
        if (name == "--seek" && !ParseInt(value, 0, INT32_MAX, &seekMs))
            return Usage("play", "--seek takes milliseconds from 0, not '" + value + "'");
        if (name == "--volume" && !ParseInt(value, 0, TV_VOLUME_MAX, &volume))
            return Usage("play", "--volume takes a whole number from 0 to 65535");
    }
    const std::string& file = p.positional[0];
    std::u16string path16;
    if (int rc = CheckReadable(file, &path16)) return rc;
    if (int rc = CheckDevices(false, true)) return rc;

    Module module;
    if (int rc = module.Open()) return rc;
    if (volume >= 0) {
        int playback = -1, session = -1;
        GetPhoneVolume(&playback, &session);
        SetPhoneVolume(static_cast<unsigned>(volume),
                       static_cast<unsigned>(session >= 0 ? session : TV_VOLUME_MAX));
    }

    int error = 0;
    TvPlayer* handle = PhoneOpenSoundFile(LibraryText(path16), 0, &error, module.window());
    if (!handle) {
        if (error == TV_ERR_STATE) {
            Err("the library refused the playback: it is busy with another playback or a "
                "recording");
            return kExitBusy;
        }
        Err("cannot play " + file +
            ": the media library cannot open it as sound (not a sound file, no audio stream, "
            "or no decoder for it)");
        return kExitFile;
    }
    int64_t duration = -1;
    if (GetDuration(handle, &duration) != TV_OK) duration = -1;
    if (seekMs > 0 && duration >= 0 && seekMs > duration) {
        PhoneStopPlay(handle);
        return Usage("play", "--seek " + std::to_string(seekMs) + " lies beyond the file's " +
                                 std::to_string(duration) + " ms");
    }
    Player player(handle, duration);
    if (PhonePlaySoundFile(handle) == 0) {
        player.Stop();
        Err("cannot start the playback thread");
        return kExitFailed;
    }
    const Clock::time_point started = Clock::now();

    const bool tty = StdoutIsTerminal();
    Keyboard keyboard;
    int width = tty ? TerminalWidth() : 80;
    StatusLine status(tty);
    if (!tty)
        Out("playing " + file + (duration >= 0 ? " (" + FormatTime(duration) + ")" : "") + "\n");

    // The library drops a seek until its output stream is open, and from then on writes ahead
    // as fast as the output takes it, so every wait here is more of the file's start heard
    // before the jump. Ask without a pause until its position (its first progress) shows the
    // seek done. Seeks land on whole seconds, so one below a second would only restart.
    bool finished = false;
    if (seekMs >= 1000) {
        const int64_t kSeekTryMs = 5000;
        bool done = false;
        while (!done && !finished && MsSince(started) < kSeekTryMs) {
            if (player.Position() >= seekMs - 250)
                done = true;
            else if (TakeFinished(module.host()))
                finished = true;
            else {
                player.SeekTo(seekMs);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (!done && !finished)
            Err("the seek to " + FormatTime(seekMs) + " did not take; playing on");
    }

    bool quit = false;
    int stopCode = 0;
    int64_t position = 0;
    int64_t lastPlainSecond = -1;
    std::string lastState;
    while (!finished && !quit && !stopCode) {
        Ready ready = WaitEvents(module.host(), &keyboard, 100);
        if (ready.signal) {
            for (Signal s = TakeSignal(); s.request != Request::None; s = TakeSignal()) {
                if (s.request == Request::Stop) stopCode = s.exitCode;
                if (s.request == Request::Toggle) player.Toggle();
                if (s.request == Request::Resize && tty) width = TerminalWidth();
                if (s.request == Request::Suspend) {
                    status.End();
                    StopForSuspend(&keyboard);
                }
            }
        }
        if (ready.window && TakeFinished(module.host())) {
            finished = true;
            break;
        }
        if (ready.keys) {
            for (Key k : keyboard.Read()) {
                switch (k) {
                    case Key::Space:
                        player.Toggle();
                        break;
                    case Key::Left:
                        player.SeekBy(position, -5000);
                        break;
                    case Key::Right:
                        player.SeekBy(position, 5000);
                        break;
                    case Key::Down:
                        player.SeekBy(position, -30000);
                        break;
                    case Key::Up:
                        player.SeekBy(position, 30000);
                        break;
                    case Key::Quit:
                        quit = true;
                        break;
                    case Key::Other:
                        break;
                }
            }
        }
        if (quit || stopCode) break;
        position = player.Position();
        std::string state = player.paused() ? "paused" : "playing";
        int64_t shown = player.pendingSeek() >= 0 ? player.pendingSeek() : position;
        if (tty) {
            if (!status.Show(ProgressLine(shown, duration, state, width, true))) break;
        } else if (shown / 1000 != lastPlainSecond || state != lastState) {
            lastPlainSecond = shown / 1000;
            if (!status.Show(ProgressLine(shown, duration, state, width, false))) break;
        }
        lastState = state;
    }

    // The playback may have ended just now: a player whose end was posted is gone.
    if (!finished && TakeFinished(module.host())) finished = true;
    if (finished) {
        // The library posts the same message when the output fails. At the file's end the
        // position has reached the duration and stays there while the device plays out what
        // it holds; the poll may have missed a step of it (1 s for 8-bit mono).
        const bool atOnce =
            !player.everMoved() && duration >= 1000 && MsSince(started) < duration / 2;
        const bool cutOff = duration > 0 && player.reached() < duration - kEndSlackMs;
        if (tty) {
            const bool failed = atOnce || cutOff;
            const int64_t shown = failed ? player.reached() : duration >= 0 ? duration : position;
            status.Show(ProgressLine(shown, duration, failed ? "failed" : "finished", width, true));
        }
        status.End();
        // An output that cannot be opened ends the playback at once, with the same message.
        if (atOnce) {
            Err("the playback of " + file +
                " ended at once: the output device could not be opened or written (see: "
                "tonvela devices)");
            return kExitNoAudio;
        }
        if (cutOff) {
            const std::string fault = AudioFault(false);
            Err("the playback of " + file + " stopped at " + FormatTime(player.reached()) + " of " +
                FormatTime(duration) + ": " +
                (fault.empty() ? "the output device failed, or the file holds less sound than "
                                 "its header says"
                               : fault) +
                " (see: tonvela devices)");
            return kExitNoAudio;
        }
        if (!tty) Out("finished " + file + "\n");
        return kExitOk;
    }
    player.Stop();
    if (tty) status.Show(ProgressLine(position, duration, "stopped", width, true));
    status.End();
    if (!tty) Out("stopped at " + FormatTime(position) + "\n");
    return stopCode ? stopCode : kExitOk;
}

}  // namespace cli
