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

// Uses the steady clock, so setting the system time cannot disturb the seek timeout or the
// early-end test.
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
            // The state flips only when the library agrees. After a failed resume the player still
            // counts as paused and keeps its postponed seek for the next try.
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
        // Without a known duration there is no upper bound to clamp to, so relative seeks are
        // ignored.
        if (durationMs_ <= 0) return;
        // Repeated keys add up while paused: at 10000 ms in a 60000 ms file, two presses of Right
        // give 15000, then 20000, and the resume sends the single seek to 20000.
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

// On a terminal one line is redrawn in place, elsewhere each call adds a line. End closes the
// redrawn line with a newline so other output starts on its own row; a second End without a new
// Show prints nothing.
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

// What the command line asks of a playback.
struct PlayRequest {
    std::string file;
    int64_t seekMs = -1;
    int64_t volume = -1;
};

// -1 to go on, else the exit code.
int ParsePlay(const std::vector<std::string>& args, PlayRequest* request) {
    Parsed p;
    if (int rc = Begin("play", kPlayHelp, args, {"--seek", "--volume"}, &p); rc >= 0) return rc;
    if (p.positional.size() != 1) return Usage("play", "play takes one FILE");
    for (const auto& [name, value] : p.options) {
        if (name == "--seek" && !ParseInt(value, 0, INT32_MAX, &request->seekMs))
            return Usage("play", "--seek takes milliseconds from 0, not '" + value + "'");
        if (name == "--volume" && !ParseInt(value, 0, TV_VOLUME_MAX, &request->volume))
            return Usage("play", "--volume takes a whole number from 0 to 65535");
    }
    request->file = p.positional[0];
    return -1;
}

// The output endpoint's volume; the session's stays as it is.
void SetPlaybackVolume(int64_t volume) {
    int playback = -1, session = -1;
    GetPhoneVolume(&playback, &session);
    SetPhoneVolume(static_cast<unsigned>(volume),
                   static_cast<unsigned>(session >= 0 ? session : TV_VOLUME_MAX));
}

int OpenFile(const std::string& file, const std::u16string& path16, TvWindow window,
             TvPlayer** handle) {
    int error = 0;
    *handle = PhoneOpenSoundFile(LibraryText(path16), 0, &error, window);
    if (*handle) return kExitOk;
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

// The file's duration, -1 when it has none; a seek beyond it gives the player up.
int ReadDuration(TvPlayer* handle, int64_t seekMs, int64_t* duration) {
    if (GetDuration(handle, duration) != TV_OK) *duration = -1;
    if (seekMs <= 0 || *duration < 0 || seekMs <= *duration) return kExitOk;
    PhoneStopPlay(handle);
    return Usage("play", "--seek " + std::to_string(seekMs) + " lies beyond the file's " +
                             std::to_string(*duration) + " ms");
}

int Start(Player* player, TvPlayer* handle) {
    if (PhonePlaySoundFile(handle) != 0) return kExitOk;
    player->Stop();
    Err("cannot start the playback thread");
    return kExitFailed;
}

// How far a key seeks; 0 for the keys that do not.
int64_t SeekStep(Key k) {
    switch (k) {
        case Key::Left:
            return -5000;
        case Key::Right:
            return 5000;
        case Key::Down:
            return -30000;
        case Key::Up:
            return 30000;
        default:
            return 0;
    }
}

// A started playback: the seek at its start, the wait for its end under the keys and signals,
// and what is printed once it ends or is stopped.
class PlaySession {
  public:
    PlaySession(Player* player, HostWindow* host, const std::string& file)
        : player_(*player), host_(host), file_(file), duration_(player->duration()) {}

    int Run(int64_t seekMs) {
        if (!tty_)
            Out("playing " + file_ + (duration_ >= 0 ? " (" + FormatTime(duration_) + ")" : "") +
                "\n");
        // Seeks land on whole seconds, so one below a second would only restart.
        if (seekMs >= 1000) SeekAtStart(seekMs);
        Wait();
        // The playback may have ended just now: a player whose end was posted is gone.
        if (!finished_ && TakeFinished(host_)) finished_ = true;
        return finished_ ? ReportEnd() : ReportStop();
    }

  private:
    // The library drops a seek until its output stream is open, and from then on writes ahead
    // as fast as the output takes it, so every wait here is more of the file's start heard
    // before the jump. Ask without a pause until its position (its first progress) shows the
    // seek done.
    void SeekAtStart(int64_t seekMs) {
        const int64_t kSeekTryMs = 5000;
        bool done = false;
        while (!done && !finished_ && MsSince(started_) < kSeekTryMs) {
            if (player_.Position() >= seekMs - 250)
                done = true;
            else if (TakeFinished(host_))
                finished_ = true;
            else {
                player_.SeekTo(seekMs);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (!done && !finished_)
            Err("the seek to " + FormatTime(seekMs) + " did not take; playing on");
    }

    // Until the end is posted, a stop is asked for, or stdout goes.
    void Wait() {
        while (!finished_ && !quit_ && !stopCode_) {
            Ready ready = WaitEvents(host_, &keyboard_, 100);
            if (ready.signal) TakeSignals();
            if (ready.window && TakeFinished(host_)) {
                finished_ = true;
                break;
            }
            if (ready.keys) TakeKeys();
            if (quit_ || stopCode_) break;
            if (!ShowProgress()) break;
        }
    }

    void TakeSignals() {
        for (Signal s = TakeSignal(); s.request != Request::None; s = TakeSignal()) {
            if (s.request == Request::Stop) stopCode_ = s.exitCode;
            if (s.request == Request::Toggle) player_.Toggle();
            if (s.request == Request::Resize && tty_) width_ = TerminalWidth();
            if (s.request == Request::Suspend) {
                status_.End();
                StopForSuspend(&keyboard_);
            }
        }
    }

    void TakeKeys() {
        for (Key k : keyboard_.Read()) {
            if (k == Key::Space)
                player_.Toggle();
            else if (k == Key::Quit)
                quit_ = true;
            else if (int64_t step = SeekStep(k))
                player_.SeekBy(position_, step);
        }
    }

    // False once stdout is gone.
    bool ShowProgress() {
        position_ = player_.Position();
        const std::string state = player_.paused() ? "paused" : "playing";
        const int64_t shown = player_.pendingSeek() >= 0 ? player_.pendingSeek() : position_;
        bool shownOk = true;
        if (tty_) {
            shownOk = status_.Show(ProgressLine(shown, duration_, state, width_, true));
        } else if (shown / 1000 != lastPlainSecond_ || state != lastState_) {
            lastPlainSecond_ = shown / 1000;
            shownOk = status_.Show(ProgressLine(shown, duration_, state, width_, false));
        }
        lastState_ = state;
        return shownOk;
    }

    // The library posts the same message when the output fails. At the file's end the position
    // has reached the duration and stays there while the device plays out what it holds; the
    // poll may have missed a step of it (1 s for 8-bit mono).
    struct Ending {
        bool atOnce;  // an output that cannot be opened ends the playback at once
        bool cutOff;
    };
    Ending ReadEnding() const {
        return {!player_.everMoved() && duration_ >= 1000 && MsSince(started_) < duration_ / 2,
                duration_ > 0 && player_.reached() < duration_ - kEndSlackMs};
    }

    int ReportEnd() {
        const Ending e = ReadEnding();
        const bool failed = e.atOnce || e.cutOff;
        if (tty_) {
            const int64_t shown = failed           ? player_.reached()
                                  : duration_ >= 0 ? duration_
                                                   : position_;
            status_.Show(
                ProgressLine(shown, duration_, failed ? "failed" : "finished", width_, true));
        }
        status_.End();
        if (e.atOnce) {
            Err("the playback of " + file_ +
                " ended at once: the output device could not be opened or written (see: "
                "tonvela devices)");
            return kExitNoAudio;
        }
        if (e.cutOff) return ReportCutOff();
        if (!tty_) Out("finished " + file_ + "\n");
        return kExitOk;
    }

    int ReportCutOff() {
        const std::string fault = AudioFault(false);
        Err("the playback of " + file_ + " stopped at " + FormatTime(player_.reached()) + " of " +
            FormatTime(duration_) + ": " +
            (fault.empty() ? "the output device failed, or the file holds less sound than its "
                             "header says"
                           : fault) +
            " (see: tonvela devices)");
        return kExitNoAudio;
    }

    int ReportStop() {
        player_.Stop();
        if (tty_) status_.Show(ProgressLine(position_, duration_, "stopped", width_, true));
        status_.End();
        if (!tty_) Out("stopped at " + FormatTime(position_) + "\n");
        return stopCode_ ? stopCode_ : kExitOk;
    }

    Player& player_;
    HostWindow* host_;
    const std::string file_;
    const int64_t duration_;
    // Made in this order right after the start: the clock, then the terminal's keys.
    const Clock::time_point started_ = Clock::now();
    const bool tty_ = StdoutIsTerminal();
    Keyboard keyboard_;
    int width_ = tty_ ? TerminalWidth() : 80;
    StatusLine status_{tty_};
    bool finished_ = false;
    bool quit_ = false;
    int stopCode_ = 0;
    int64_t position_ = 0;
    int64_t lastPlainSecond_ = -1;
    std::string lastState_;
};

}  // namespace

int CommandPlay(const std::vector<std::string>& args) {
    PlayRequest request;
    if (int rc = ParsePlay(args, &request); rc >= 0) return rc;
    std::u16string path16;
    if (int rc = CheckReadable(request.file, &path16)) return rc;
    if (int rc = CheckDevices(false, true)) return rc;

    Module module;
    if (int rc = module.Open()) return rc;
    if (request.volume >= 0) SetPlaybackVolume(request.volume);
    TvPlayer* handle = nullptr;
    if (int rc = OpenFile(request.file, path16, module.window(), &handle)) return rc;
    int64_t duration = -1;
    if (int rc = ReadDuration(handle, request.seekMs, &duration)) return rc;
    Player player(handle, duration);
    if (int rc = Start(&player, handle)) return rc;
    PlaySession session(&player, module.host(), request.file);
    return session.Run(request.seekMs);
}

}  // namespace cli
