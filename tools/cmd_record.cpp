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

std::string Size(int64_t bytes) {
    char buf[32];
    if (bytes < 0) return "no file yet";
    if (bytes < 10 * 1024)
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    return buf;
}

}  // namespace

int CommandRecord(const std::vector<std::string>& args) {
    Parsed p;
    if (int rc = Begin("record", kRecordHelp, args, {"--seconds", "--rate", "--channels"}, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 1) return Usage("record", "record takes one FILE");
    int64_t limitMs = -1, rate = 44100, channels = 1;
    for (const auto& [name, value] : p.options) {
        if (name == "--seconds" && !ParseSeconds(value, 24 * 3600.0, &limitMs))
            return Usage("record",
                         "--seconds takes a positive number of seconds, not '" + value + "'");
        if (name == "--rate" && !ParseInt(value, 1000, 384000, &rate))
            return Usage("record", "--rate takes a sample rate from 1000 to 384000 Hz");
        if (name == "--channels" && !ParseInt(value, 1, 2, &channels))
            return Usage("record", "--channels takes 1 (mono) or 2 (stereo)");
    }
    const std::string& file = p.positional[0];
    std::u16string path16;
    bool existed = false;
    if (int rc = CheckWritable(file, &path16, &existed)) return rc;
    if (int rc = CheckDevices(true, false)) return rc;

    Module module;
    if (int rc = module.Open()) return rc;
    int error = 0;
    TvRecorder* recorder = PhoneRecordFile(LibraryText(path16), static_cast<int>(rate),
                                           static_cast<int>(channels), 0, &error);
    if (!recorder) {
        if (error == TV_ERR_STATE) {
            Err("the library refused the recording: it is busy with a playback or another "
                "recording");
            return kExitBusy;
        }
        // The library makes the file before it opens the device: a file left behind means the
        // device failed, none means the file or its format did.
        if (!existed && FileSize(file) >= 0) {
            RemoveFile(file);
            Err("cannot record: the input device could not be opened at " + std::to_string(rate) +
                " Hz, " + std::to_string(channels) + " channel(s) (see: tonvela devices)");
            return kExitNoAudio;
        }
        Err("cannot record into " + file +
            ": the file or its container and encoder could not be set up (try a .wav or .mp3 "
            "name)");
        return existed ? kExitFailed : kExitFile;
    }
    const Clock::time_point started = Clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
            .count();
    };

    const bool tty = StdoutIsTerminal();
    Keyboard keyboard;
    if (!tty) Out("recording " + file + "\n");

    bool endedByItself = false, stop = false;
    int64_t lastPlainSecond = -1;
    bool shown = false;
    while (!stop) {
        int64_t left = limitMs >= 0 ? limitMs - elapsedMs() : 100;
        if (left <= 0) break;
        Ready ready =
            WaitEvents(module.host(), &keyboard, left < 100 ? static_cast<int>(left) : 100);
        if (ready.signal) {
            for (Signal s = TakeSignal(); s.request != Request::None; s = TakeSignal()) {
                if (s.request == Request::Stop) stop = true;
                if (s.request == Request::Suspend) StopForSuspend(&keyboard);
            }
        }
        if (ready.window) {
            Message m;
            while (module.host()->Take(&m))
                if (m.message == MsgStreamFinished) endedByItself = true;
            if (endedByItself) break;
        }
        if (ready.keys) {
            for (Key k : keyboard.Read())
                if (k == Key::Quit) stop = true;
        }
        int64_t ms = elapsedMs();
        std::string line = "recording " + FormatTime(ms) + "  " + Size(FileSize(file));
        if (tty) {
            shown = true;
            if (!Out(ProgressText(line))) stop = true;
        } else if (ms / 1000 != lastPlainSecond) {
            lastPlainSecond = ms / 1000;
            if (!Out(line + "\n")) stop = true;
        }
    }
    const int64_t recordedMs = elapsedMs();
    if (!endedByItself) PhoneStopRecord(recorder);  // returns once the file is finished
    if (tty && shown) Out("\n");
    if (endedByItself) {
        // The library ends a recording alike when its input fails and when its file cannot be
        // written: the devices tell the first.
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
    int64_t size = FileSize(file);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", recordedMs / 1000.0);
    Out("wrote " + file + " (" + std::to_string(size < 0 ? 0 : size) + " bytes, " + seconds +
        " s)\n");
    return kExitOk;
}

}  // namespace cli
