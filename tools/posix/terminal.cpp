// Signals through a pipe, raw keys on the terminal, and poll over both and the window.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cli.h"
#include "posix/posix.h"

namespace cli {

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// ---- Signals -------------------------------------------------------------------------------

// SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGWINCH, SIGTSTP and SIGCONT arrive as bytes on a pipe, so
// the commands wait for them with poll beside the window and the keyboard; SIGPIPE is ignored.
namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    if (g_signalPipe[1] >= 0) (void)!write(g_signalPipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void InstallSignals() {
    if (g_signalPipe[0] >= 0) return;
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGWINCH, SIGTSTP, SIGCONT})
        sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

Signal TakeSignal() {
    Signal s;
    unsigned char b;
    // A signal without a request (SIGCONT) is passed over.
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], &b, 1) == 1) {
        switch (b) {
            case SIGINT:
            case SIGTERM:
            case SIGHUP:
                s.request = Request::Stop;
                s.exitCode = 128 + b;
                return s;
            case SIGUSR1:
                s.request = Request::Toggle;
                return s;
            case SIGWINCH:
                s.request = Request::Resize;
                return s;
            case SIGTSTP:
                s.request = Request::Suspend;
                return s;
            default:
                break;
        }
    }
    return s;
}

Ready WaitEvents(HostWindow* window, Keyboard* keys, int timeoutMs) {
    int windowFd = window ? WindowFd(*window) : -1;
    int keyFd = keys && keys->active() ? STDIN_FILENO : -1;
    pollfd fds[3] = {{windowFd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}, {keyFd, POLLIN, 0}};
    Ready ready;
    if (poll(fds, 3, timeoutMs) <= 0) return ready;
    ready.window = windowFd >= 0 && (fds[0].revents & POLLIN);
    ready.signal = fds[1].fd >= 0 && (fds[1].revents & POLLIN);
    ready.keys = keyFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP));
    return ready;
}

// ---- Terminal ------------------------------------------------------------------------------

// Raw keys on a terminal (no echo, no line buffering; Ctrl-C still signals).
struct Keyboard::State {
    termios original;
    bool saved = false;
    bool raw = false;
    bool open = false;
    KeyDecoder decoder;
};

Keyboard::Keyboard() : state_(new State) {
    if (isatty(STDIN_FILENO) != 1) return;
    if (tcgetattr(STDIN_FILENO, &state_->original) != 0) return;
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
    if (!state_->open) return {};
    char bytes[64];
    ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) state_->open = false;
    return state_->decoder.Feed(bytes, n > 0 ? static_cast<size_t>(n) : 0);
}

void Keyboard::Suspend() {
    if (!state_->raw) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &state_->original);
    state_->raw = false;
}

void Keyboard::Resume() {
    if (state_->raw || !state_->saved) return;
    termios raw = state_->original;
    raw.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl-C and Ctrl-Z still signal
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    state_->raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void StopForSuspend(Keyboard* keys) {
    if (keys) keys->Suspend();
    raise(SIGSTOP);  // SIGTSTP is caught here, so the stop itself is asked for by hand
    if (keys) keys->Resume();
}

std::string Timestamp() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    localtime_r(&now.tv_sec, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000);
    return buf;
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int TerminalWidth() {
    winsize ws = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string ProgressText(const std::string& text) {
    return "\r" + text + "\x1b[K";
}

}  // namespace cli
