// record: the library's input device into a file, until a time or a stop.
#include <chrono>
#include <cstdio>

#include "cli.h"

namespace cli {
namespace {

const char kRecordHelp[] =
    "Usage: tonvela record FILE [--seconds S] [--rate HZ] [--channels N] [--flags ...]\n"
    "\n"
    "Records the library's input device, the handset's microphone unless the flags choose the\n"
    "other device, into FILE. The extension picks the container (wav, mp3, flac, ogg, m4a...;\n"
    "mp3 when it names none) and the container's usual codec at 64 kbit/s.\n"
    "  --seconds S   stop after S seconds (decimals allowed); without it, at Ctrl-C or q\n"
    "  --rate HZ     sample rate (default 44100)\n"
    "  --channels N  1 mono (default) or 2 stereo\n"
    "\n"
    "While it records it shows the elapsed time and the size of the file so far (the library\n"
    "gives hosts no input level). " CLI_RECORD_STOP_HELP
    "; it then\n"
    "prints \"wrote FILE (BYTES bytes, SECONDS s)\". A recording that the audio ends (its\n"
    "server gone or stopped, its device gone) exits 4, one whose file cannot be written 3.\n";

using Clock = std::chrono::steady_clock;

// A negative size means there is no file to measure. The unit changes at 10240 bytes: 10239 prints
// as "10239 bytes", 10240 as "10.0 KiB".
std::string Size(int64_t bytes) {
    char buf[32];
    if (bytes < 0) return "no file yet";
    if (bytes < 10 * 1024)
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    return buf;
}

// What the command line asks of a recording.
struct RecordRequest {
    std::string file;
    int64_t limitMs = -1;
    int64_t rate = 44100;
    int64_t channels = 1;
};

// -1 to go on, else the exit code.
int ParseRecord(const std::vector<std::string>& args, RecordRequest* request) {
    Parsed p;
    if (int rc = Begin("record", kRecordHelp, args, {"--seconds", "--rate", "--channels"}, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 1) return Usage("record", "record takes one FILE");
    for (const auto& [name, value] : p.options) {
        if (name == "--seconds" && !ParseSeconds(value, 24 * 3600.0, &request->limitMs))
            return Usage("record",
                         "--seconds takes a positive number of seconds, not '" + value + "'");
        if (name == "--rate" && !ParseInt(value, 1000, 384000, &request->rate))
            return Usage("record", "--rate takes a sample rate from 1000 to 384000 Hz");
        if (name == "--channels" && !ParseInt(value, 1, 2, &request->channels))
            return Usage("record", "--channels takes 1 (mono) or 2 (stereo)");
    }
    request->file = p.positional[0];
    return -1;
}

// What PhoneRecordFile's refusal means; prints it and returns the exit code.
int ReportNoRecorder(const RecordRequest& request, bool existed, int error) {
    if (error == TV_ERR_STATE) {
        Err("the library refused the recording: it is busy with a playback or another "
            "recording");
        return kExitBusy;
    }
    // The library makes the file before it opens the device: a file left behind means the
    // device failed, none means the file or its format did.
    if (!existed && FileSize(request.file) >= 0) {
        RemoveFile(request.file);
        Err("cannot record: the input device could not be opened at " +
            std::to_string(request.rate) + " Hz, " + std::to_string(request.channels) +
            " channel(s) (see: tonvela devices)");
        return kExitNoAudio;
    }
    Err("cannot record into " + request.file +
        ": the file or its container and encoder could not be set up (try a .wav or .mp3 "
        "name)");
    return existed ? kExitFailed : kExitFile;
}

int StartRecording(const RecordRequest& request, const std::u16string& path16, bool existed,
                   TvRecorder** recorder) {
    int error = 0;
    *recorder = PhoneRecordFile(LibraryText(path16), static_cast<int>(request.rate),
                                static_cast<int>(request.channels), 0, &error);
    return *recorder ? kExitOk : ReportNoRecorder(request, existed, error);
}

// A running recording: the wait for its time, a stop or its own end, with the elapsed time and
// the file's size on show.
class RecordSession {
  public:
    RecordSession(HostWindow* host, const std::string& file, int64_t limitMs)
        : host_(host), file_(file), limitMs_(limitMs) {}

    int64_t ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)
            .count();
    }

    // True when the recording ended by itself.
    bool Wait() {
        if (!tty_) Out("recording " + file_ + "\n");
        while (!stop_) {
            int64_t left = limitMs_ >= 0 ? limitMs_ - ElapsedMs() : 100;
            if (left <= 0) break;
            Ready ready = WaitEvents(host_, &keyboard_, left < 100 ? static_cast<int>(left) : 100);
            if (ready.signal) TakeSignals();
            if (ready.window && TakeFinished(host_)) return true;
            if (ready.keys) TakeKeys();
            ShowProgress();
        }
        return false;
    }

    // Ends the progress line on a terminal.
    void EndLine() {
        if (tty_ && shown_) Out("\n");
    }

  private:
    void TakeSignals() {
        for (Signal s = TakeSignal(); s.request != Request::None; s = TakeSignal()) {
            if (s.request == Request::Stop) stop_ = true;
            if (s.request == Request::Suspend) StopForSuspend(&keyboard_);
        }
    }

    void TakeKeys() {
        for (Key k : keyboard_.Read())
            if (k == Key::Quit) stop_ = true;
    }

    // Stdout gone stops the recording.
    void ShowProgress() {
        int64_t ms = ElapsedMs();
        std::string line = "recording " + FormatTime(ms) + "  " + Size(FileSize(file_));
        if (tty_) {
            shown_ = true;
            if (!Out(ProgressText(line))) stop_ = true;
        } else if (ms / 1000 != lastPlainSecond_) {
            lastPlainSecond_ = ms / 1000;
            if (!Out(line + "\n")) stop_ = true;
        }
    }

    HostWindow* host_;
    const std::string file_;
    const int64_t limitMs_;
    // Made in this order right after the start: the clock, then the terminal's keys.
    const Clock::time_point started_ = Clock::now();
    const bool tty_ = StdoutIsTerminal();
    Keyboard keyboard_;
    bool stop_ = false;
    bool shown_ = false;
    int64_t lastPlainSecond_ = -1;
};

// The library ends a recording alike when its input fails and when its file cannot be written:
// the devices tell the first.
int ReportOwnEnd(const std::string& file, int64_t recordedMs) {
    const std::string fault = AudioFault(true);
    if (!fault.empty()) {
        Err("the recording ended by itself after " + FormatTime(recordedMs) + ": " + fault +
            " (see: tonvela devices); " + file + " holds what was recorded until then");
        return kExitNoAudio;
    }
    Err("the recording ended by itself after " + FormatTime(recordedMs) + ": writing " + file +
        " failed (is the disk full?)");
    return kExitFile;
}

int ReportWritten(const std::string& file, int64_t recordedMs) {
    int64_t size = FileSize(file);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", recordedMs / 1000.0);
    Out("wrote " + file + " (" + std::to_string(size < 0 ? 0 : size) + " bytes, " + seconds +
        " s)\n");
    return kExitOk;
}

}  // namespace

int CommandRecord(const std::vector<std::string>& args) {
    RecordRequest request;
    if (int rc = ParseRecord(args, &request); rc >= 0) return rc;
    std::u16string path16;
    bool existed = false;
    if (int rc = CheckWritable(request.file, &path16, &existed)) return rc;
    if (int rc = CheckDevices(true, false)) return rc;

    Module module;
    if (int rc = module.Open()) return rc;
    TvRecorder* recorder = nullptr;
    if (int rc = StartRecording(request, path16, existed, &recorder)) return rc;
    RecordSession session(module.host(), request.file, request.limitMs);
    const bool endedByItself = session.Wait();
    const int64_t recordedMs = session.ElapsedMs();
    if (!endedByItself) PhoneStopRecord(recorder);  // returns once the file is finished
    session.EndLine();
    return endedByItself ? ReportOwnEnd(request.file, recordedMs)
                         : ReportWritten(request.file, recordedMs);
}

}  // namespace cli
