// The pieces of the `tonvela` command-line host. It uses nothing of the library but its public
// header and exports, as any host would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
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

// ---- Terminal ------------------------------------------------------------------------------

// Turns the bytes a terminal sends into keys; an escape sequence split over reads is kept until
// it is whole.
class KeyDecoder {
  public:
    std::vector<Key> Feed(const char* bytes, size_t count);

  private:
    std::string pending_;
};

// Writes to stdout and flushes; false once stdout is gone (a closed pipe).
bool Out(const std::string& line);
void Err(const std::string& line);

// ---- The library ---------------------------------------------------------------------------

// The library's strings: the same 16-bit units under the header's own type.
static_assert(sizeof(TvChar16) == sizeof(char16_t), "TvChar16 holds UTF-16");
inline const TvChar16* LibraryText(const std::u16string& text) {
    return reinterpret_cast<const TvChar16*>(text.c_str());
}

// Checks before a command touches the devices: the audio server answers and, when the flags
// leave the handset as the device of a direction that the command uses, the handset is there.
// Prints what to do and returns the exit code, or kExitOk.
int CheckDevices(bool needInput, bool needOutput);
int CheckReport(const DeviceReport& report, bool needInput, bool needOutput);
// After a playback (input false) or recording that ended before its time: what the devices now
// show went wrong with the audio ("the audio server went away"), or "" when they show nothing.
std::string AudioFault(bool input);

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
    TvWindow window() const { return window_.handle(); }
    HostWindow* host() { return &window_; }

  private:
    HostWindow window_;
    bool initialised_ = false;
};

// True when the window holds MsgStreamFinished; the other messages are dropped.
bool TakeFinished(HostWindow* window);

// Sets the flags in the library; FlagsInUse tells them as the library now has them.
void ApplyFlags(const DeviceFlags& flags);
std::string FlagsInUse();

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

// A posted message as watch prints it: "MsgVolumeChanged playback P session S".
std::string DescribeMessage(const Message& message);

}  // namespace cli
