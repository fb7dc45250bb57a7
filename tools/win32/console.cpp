// The console: Ctrl-C and its kin through the console control handler, keys through the
// console input API, and one wait over them and the window's messages.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "win32/win32.h"

namespace cli {

bool Widen(const std::string& text, std::wstring* out) {
    out->clear();
    if (text.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), &(*out)[0], n) == n;
}

std::string Narrow(const wchar_t* text) {
    if (!text || !*text) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n ? Narrow(text) : "";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

// Whatever the console's code page, the command line comes as UTF-8 from its wide form.
std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

// ---- Console control -----------------------------------------------------------------------

namespace {
HANDLE g_requestEvent = nullptr;  // set while a stop waits to be taken
std::atomic<int> g_stopCode{0};   // the exit code of the first stop, until taken
UINT g_savedOutputCp = 0;

// The exit codes of the signals these stand for elsewhere: Ctrl-C is SIGINT; Ctrl-Break, which
// a parent sends to a process group, is the polite stop of SIGTERM; a closed console, a logoff
// or a shutdown is SIGHUP.
int StopCode(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
            return 130;
        case CTRL_BREAK_EVENT:
            return 143;
        default:
            return 129;
    }
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    int expected = 0;
    g_stopCode.compare_exchange_strong(expected, StopCode(type));
    SetEvent(g_requestEvent);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends as soon as this returns: give the main thread the few seconds the
        // system allows to stop the stream and uninitialise; its exit ends this wait.
        Sleep(INFINITE);
    }
    return TRUE;
}

void RestoreConsole() {
    if (g_savedOutputCp) SetConsoleOutputCP(g_savedOutputCp);
}
}  // namespace

void InstallSignals() {
    if (g_requestEvent) return;
    g_requestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // The console belongs to the shell too: what is changed here is put back at exit.
    UINT cp = GetConsoleOutputCP();
    if (cp && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) g_savedOutputCp = cp;
    std::atexit(RestoreConsole);
}

Signal TakeSignal() {
    Signal s;
    int code = g_stopCode.exchange(0);
    if (code) {
        s.request = Request::Stop;
        s.exitCode = code;
    }
    return s;
}

// ---- Keys ----------------------------------------------------------------------------------

struct Keyboard::State {
    HANDLE in = nullptr;
    DWORD original = 0;
    bool saved = false;
    bool raw = false;
    bool open = false;
};

Keyboard::Keyboard() : state_(new State) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    if (!GetConsoleMode(in, &state_->original)) return;  // not a console
    state_->in = in;
    state_->saved = true;
    Resume();
    state_->open = state_->raw;
}

Keyboard::~Keyboard() {
    Suspend();
}

bool Keyboard::active() const {
    return state_->open;
}

std::vector<Key> Keyboard::Read() {
    std::vector<Key> keys;
    if (!state_->open) return keys;
    DWORD waiting = 0;
    while (GetNumberOfConsoleInputEvents(state_->in, &waiting) && waiting > 0) {
        INPUT_RECORD records[32];
        DWORD got = 0;
        if (!ReadConsoleInputW(state_->in, records, std::min<DWORD>(waiting, 32), &got) ||
            got == 0) {
            state_->open = false;
            break;
        }
        for (DWORD i = 0; i < got; ++i) {
            // Mouse, focus and size events, and key releases, are not keys here.
            if (records[i].EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
            if (!k.bKeyDown) continue;
            Key key;
            switch (k.wVirtualKeyCode) {
                case VK_SPACE:
                    key = Key::Space;
                    break;
                case VK_LEFT:
                    key = Key::Left;
                    break;
                case VK_RIGHT:
                    key = Key::Right;
                    break;
                case VK_UP:
                    key = Key::Up;
                    break;
                case VK_DOWN:
                    key = Key::Down;
                    break;
                case 'Q':
                    key = Key::Quit;
                    break;
                case VK_SHIFT:
                case VK_CONTROL:
                case VK_MENU:
                case VK_CAPITAL:
                    continue;  // a modifier alone
                default:
                    key = Key::Other;
                    break;
            }
            for (WORD r = 0; r < std::max<WORD>(k.wRepeatCount, 1); ++r) keys.push_back(key);
        }
    }
    return keys;
}

void Keyboard::Suspend() {
    if (!state_->raw) return;
    SetConsoleMode(state_->in, state_->original);
    state_->raw = false;
}

void Keyboard::Resume() {
    if (state_->raw || !state_->saved) return;
    // Processed input stays: Ctrl-C still reaches the control handler.
    DWORD mode =
        (state_->original & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
    state_->raw = SetConsoleMode(state_->in, mode) != 0;
}

void StopForSuspend(Keyboard*) {}  // Windows consoles have no job control

// ---- The wait ------------------------------------------------------------------------------

Ready WaitEvents(HostWindow* window, Keyboard* keys, int timeoutMs) {
    Ready ready;
    HANDLE handles[2];
    DWORD count = 0;
    if (g_requestEvent) handles[count++] = g_requestEvent;
    const bool keyboard = keys && keys->active();
    if (keyboard) handles[count++] = keys->state()->in;
    auto keysWait = [&] {
        DWORD waiting = 0;
        return keyboard && GetNumberOfConsoleInputEvents(keys->state()->in, &waiting) &&
               waiting > 0;
    };
    // Messages already taken off the thread's queue would not wake the wait.
    bool early = (window && PumpWindow(*window)) || g_stopCode.load() != 0 || keysWait();
    if (!early) {
        MsgWaitForMultipleObjectsEx(count, handles,
                                    timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    ready.window = window && PumpWindow(*window);
    ready.signal = g_stopCode.load() != 0;
    ready.keys = keysWait();
    return ready;
}

// ---- Console output ------------------------------------------------------------------------

bool StdoutIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

// Not every console takes escape sequences: the row is blanked through the console API instead.
std::string ProgressText(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out, &info)) {
        DWORD written = 0;
        COORD row = {0, info.dwCursorPosition.Y};
        FillConsoleOutputCharacterA(out, ' ', static_cast<DWORD>(info.dwSize.X), row, &written);
    }
    return "\r" + text;
}

std::string Timestamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", now.wHour, now.wMinute, now.wSecond,
                  now.wMilliseconds);
    return buf;
}

}  // namespace cli
