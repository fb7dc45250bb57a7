// The pieces of the `tonvela` command-line host. It uses nothing of the library but its public
// header and exports, as any host would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tonvela.h"

namespace cli {

// Exit codes: each says what failed.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,      // the operation failed for another reason
    kExitUsage = 2,       // the command line is wrong
    kExitFile = 3,        // the file cannot be read, played or written
    kExitNoAudio = 4,     // no audio server answers, or the device cannot be used
    kExitNoHandset = 5,   // the handset is not among the audio devices
    kExitBusy = 6,        // the library refused: not set up, or busy with a playback or recording
    kExitInterrupt = 130  // a playback stopped by a signal before its end
};

// ---- Arguments -----------------------------------------------------------------------------

struct UsageError {
    std::string message;
};

// The four device-choice flags in the order CI,CO,DI,DO; an empty entry leaves its flag alone.
struct DeviceFlags {
    std::optional<int> curInput, curOutput, defaultInput, defaultOutput;
};

// Parses "CI,CO,DI,DO": exactly four comma-separated entries, each an integer or empty.
bool ParseFlags(const std::string& text, DeviceFlags* flags);
// A whole decimal integer within [min, max].
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value);
// Seconds as a decimal number (1, 2.5) within (0, max]; the result in ms.
bool ParseSeconds(const std::string& text, double max, int64_t* ms);

// One command's command line after the command word: options with values, switches and
// positional arguments. `withValue` names the options that take a value ("--seek").
struct Parsed {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    bool help = false;
    DeviceFlags flags;
    bool hasFlags = false;
};
// Throws UsageError for an unknown option, a missing value or bad --flags.
Parsed ParseCommandLine(const std::vector<std::string>& args,
                        const std::vector<std::string>& withValue);

// ---- Text ----------------------------------------------------------------------------------

// UTF-8 to the library's UTF-16; false for text that is not valid UTF-8.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

// "1:05.3" (minutes, seconds, tenths); negative values print as 0.
std::string FormatTime(int64_t ms);

// One line of the playback display. With `bar` a bar of '#' and '-' fills what `width` leaves;
// the line never exceeds width - 1 columns. durationMs < 0: no duration known.
std::string ProgressLine(int64_t positionMs, int64_t durationMs, const std::string& state,
                         int width, bool bar);

// ---- Files -------------------------------------------------------------------------------

// Checks that a sound file can be read (prints why not and returns kExitFile) and converts its
// path for the library.
int CheckReadable(const std::string& path, std::u16string* path16);
// Checks that a recording can be written at path; *existed tells whether a file was there.
int CheckWritable(const std::string& path, std::u16string* path16, bool* existed);
int64_t FileSize(const std::string& path);  // -1 when there is no file

// ---- Terminal ------------------------------------------------------------------------------

enum class Key { Space, Left, Right, Up, Down, Quit, Other };

// Turns the bytes a terminal sends into keys; an escape sequence split over reads is kept until
// it is whole.
class KeyDecoder {
  public:
    std::vector<Key> Feed(const char* bytes, size_t count);

  private:
    std::string pending_;
};

// ---- The library ---------------------------------------------------------------------------

// The device report of TvDescribeDevices, and what it says about the devices the commands need.
struct DeviceReport {
    bool ok = false;  // the report could be had at all
    std::string text;
    bool serverUnreachable = false;
    bool handsetInput = false;
    bool handsetOutput = false;
    int curInputFlag = 0;  // the current-device flags the report was made with
    int curOutputFlag = 0;
};
DeviceReport ReadDeviceReport();

// Checks before a command touches the devices: the audio server answers and, when the flags
// leave the handset as the device of a direction that the command uses, the handset is there.
// Prints what to do and returns the exit code, or kExitOk.
int CheckDevices(bool needInput, bool needOutput);
int CheckReport(const DeviceReport& report, bool needInput, bool needOutput);

// The module for one command: flags set, a host window, InitPhoneAudModule and
// PhoneSetDeviceProp with the handset's name; UninitPhoneAudModule and the window go with it.
class Module {
  public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // kExitOk, or prints why not and returns the exit code.
    int Open();
    TvWindow window() const { return window_; }
    int eventFd() const;

  private:
    TvWindow window_ = nullptr;
    bool initialised_ = false;
};

void ApplyFlags(const DeviceFlags& flags);

// ---- Signals and the wait for events ------------------------------------------------------

// SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGWINCH, SIGTSTP and SIGCONT arrive as bytes on a pipe, so
// the commands wait for them with poll beside the window and the keyboard; SIGPIPE is ignored.
void InstallSignalPipe();
int SignalFd();
// The next signal that arrived, or 0.
int TakeSignal();

// Waits up to timeoutMs for the window, the signals and (fd >= 0) the keyboard; the flags say
// which are ready.
struct Ready {
    bool window = false, signal = false, keys = false;
};
Ready WaitEvents(int windowFd, int keyFd, int timeoutMs);

// Raw keys on a terminal (no echo, no line buffering; Ctrl-C still signals). Restores the
// terminal when destroyed and around a suspend (Suspend, then Resume after SIGCONT).
class RawTerminal {
  public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool active() const { return active_; }
    void Suspend();
    void Resume();

  private:
    int fd_;
    bool active_ = false;
    struct State;
    State* saved_ = nullptr;
};

bool IsTerminal(int fd);
int TerminalWidth(int fd);  // 80 when it cannot be told

// Writes to stdout and flushes; false once stdout is gone (a closed pipe).
bool Out(const std::string& line);
void Err(const std::string& line);

// ---- Commands ------------------------------------------------------------------------------

int CommandDevices(const std::vector<std::string>& args);
int CommandPlay(const std::vector<std::string>& args);
int CommandRecord(const std::vector<std::string>& args);
int CommandVolume(const std::vector<std::string>& args);
int CommandMic(const std::vector<std::string>& args);
int CommandMute(const std::vector<std::string>& args);
int CommandWatch(const std::vector<std::string>& args);

// Prints the usage error and the command's help hint; returns kExitUsage.
int Usage(const std::string& command, const std::string& message);

// The common start of a command: parses its line (printing a usage error), prints its help for
// --help, and sets the --flags. Returns -1 to go on, else the exit code.
int Begin(const std::string& command, const char* help, const std::vector<std::string>& args,
          const std::vector<std::string>& withValue, Parsed* parsed);

// A stop signal (SIGTSTP) while the command runs: the terminal is restored, the process stops,
// and after SIGCONT the raw mode comes back (raw may be null).
void StopForSuspend(RawTerminal* raw);

// A posted message as watch prints it: "MsgVolumeChanged playback P session S".
std::string DescribeMessage(const TvMessage& message);

// "HH:MM:SS.mmm" of the local time now.
std::string Timestamp();

}  // namespace cli
