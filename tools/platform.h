// What the commands need of the operating system: the notification window, stop requests, the
// keyboard, the console and files. tools/posix and tools/win32 implement it; the commands
// themselves are the same on every system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tonvela.h"

namespace cli {

// ---- Texts that name each system's own ways of stopping the tool -------------------------

#if defined(_WIN32)
#define CLI_PLAY_STOP_HELP                                                                       \
    "Elsewhere it prints a plain line a second. Ctrl-C stops the playback with exit code 130,\n" \
    "Ctrl-Break with 143, and closing the console with 129 (the codes of SIGINT, SIGTERM and\n"  \
    "SIGHUP elsewhere).\n"
#define CLI_EXIT_STOP_HELP \
    "  129 130 143  the playback was stopped: by closing the console, Ctrl-C or Ctrl-Break\n"
#define CLI_RECORD_STOP_HELP "Ctrl-C, Ctrl-Break or q end the recording normally"
#define CLI_WATCH_STOP_HELP "until Ctrl-C (or Ctrl-Break)"
#define CLI_NO_SERVER_ADVICE                                                                   \
    ": the system lists no audio device at all. Start the Windows Audio service (under Wine: " \
    "the PulseAudio server that winepulse reaches)"
#else
#define CLI_PLAY_STOP_HELP                                                                    \
    "Elsewhere it prints a plain line a second. Signals: SIGUSR1 pauses or resumes; SIGINT\n" \
    "(Ctrl-C), SIGTERM and SIGHUP stop the playback, and the exit code is then 128 + the\n"   \
    "signal's number (130 for Ctrl-C).\n"
#define CLI_EXIT_STOP_HELP \
    "  129 130 143  the playback was stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM (128 + N)\n"
#define CLI_RECORD_STOP_HELP "Ctrl-C, SIGTERM or q end the recording normally"
#define CLI_WATCH_STOP_HELP "until Ctrl-C (or SIGTERM)"
#define CLI_NO_SERVER_ADVICE ". Start PulseAudio (or PipeWire's PulseAudio service)"
#endif

// ---- Start ---------------------------------------------------------------------------------

// The command line as UTF-8 (on Windows from the wide command line, whatever the code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Console output as UTF-8 where a console needs telling; stop requests start to be taken.
void InstallSignals();

// ---- Stop requests and the wait for events -------------------------------------------------

enum class Request {
    None,
    Stop,     // Ctrl-C and its kin: end what runs, with exitCode
    Toggle,   // pause or resume a playback
    Resize,   // the terminal's width changed
    Suspend,  // stop the process for now (job control)
};
struct Signal {
    Request request = Request::None;
    int exitCode = 0;  // for Stop: 128 + the signal's number, or the console's equivalent
};
// The next request that arrived; request None when there is none.
Signal TakeSignal();

// A message posted to the window.
struct Message {
    unsigned int message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

// The notification window handed to the library.
class HostWindow {
  public:
    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool Create();  // false when no window can be made
    TvWindow handle() const;
    // A message that waits, without blocking.
    bool Take(Message* message);

    struct State;
    State* state() const { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

enum class Key { Space, Left, Right, Up, Down, Quit, Other };

// The keys of the terminal or console on standard input, read one at a time without echo; the
// line mode comes back when destroyed and around a suspend.
class Keyboard {
  public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool active() const;  // there is a keyboard, and it is still open
    // The keys that arrived, without waiting; at the end of input the keyboard goes inactive.
    std::vector<Key> Read();
    void Suspend();
    void Resume();

    struct State;
    State* state() const { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

// Waits up to timeoutMs (negative: no limit) for the window (may be null), the stop requests
// and the keyboard (may be null or inactive); the flags say which are ready.
struct Ready {
    bool window = false, signal = false, keys = false;
};
Ready WaitEvents(HostWindow* window, Keyboard* keys, int timeoutMs);

// A suspend request: the keyboard (may be null) gives the terminal back, the process stops, and
// after it continues the keys come back.
void StopForSuspend(Keyboard* keys);

// ---- Console -------------------------------------------------------------------------------

bool StdoutIsTerminal();
int TerminalWidth();  // 80 when it cannot be told
// What to write so that text takes the place of the progress line on the terminal.
std::string ProgressText(const std::string& text);

// "HH:MM:SS.mmm" of the local time now.
std::string Timestamp();

// ---- Files ---------------------------------------------------------------------------------

// Checks that a sound file can be read (prints why not and returns kExitFile) and converts its
// path for the library.
int CheckReadable(const std::string& path, std::u16string* path16);
// Checks that a recording can be written at path; *existed tells whether a file was there.
int CheckWritable(const std::string& path, std::u16string* path16, bool* existed);
int64_t FileSize(const std::string& path);  // -1 when there is no file
void RemoveFile(const std::string& path);

// The project's simulated handset, scripts/audio-rig, when this tool runs from a build tree of
// its source (the script's path); empty elsewhere: an installed tool has no rig to offer.
std::string AudioRigScript();

// ---- Devices -------------------------------------------------------------------------------

// The device report, and what it says about the devices the commands need.
struct DeviceReport {
    bool ok = false;  // the report could be had at all
    std::string text;
    bool serverUnreachable = false;
    // The audio library could not start, so the report lists nothing: why ("Device
    // unavailable").
    std::string failure;
    bool serverSilent = false;  // a server is there but does not answer (stopped, hung)
    bool handsetInput = false;
    bool handsetOutput = false;
    int curInputFlag = 0;  // the current-device flags the report was made with
    int curOutputFlag = 0;
};
// On Linux the library's TvDescribeDevices; on Windows the tool's own look at the wave devices,
// the endpoints and PortAudio's devices.
// forCheck: only what CheckReport needs, where that is less.
DeviceReport ReadDeviceReport(bool forCheck);

// The help of `devices`, which says what the report holds.
extern const char* const kDevicesHelp;

}  // namespace cli
