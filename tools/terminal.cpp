/*
 * Turns terminal bytes into keys and signals into pipe bytes, so that one poll can wait for the
 * window, the signals and the keyboard together. OnSignal writes the signal's number into
 * g_signalPipe, WaitEvents reports the pipe as ready and TakeSignal reads the number back.
 * InstallSignalPipe has to run first; until then the pipe is -1 and poll passes over it.
 * RawTerminal turns line mode and echo off, and StopForSuspend gives the terminal back around a
 * stop.
 */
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

namespace cli {

// An unfinished sequence stays in pending_ for the next call: ESC [ alone gives no key, and a
// following A gives Up.
std::vector<Key> KeyDecoder::Feed(const char* bytes, size_t count) {
    std::vector<Key> keys;
    pending_.append(bytes, count);
    size_t i = 0;
    while (i < pending_.size()) {
        char c = pending_[i];
        if (c != '\x1b') {
            keys.push_back(c == ' ' ? Key::Space : c == 'q' || c == 'Q' ? Key::Quit : Key::Other);
            ++i;
            continue;
        }
        // ESC [ or ESC O, optional parameters (digits and ';'), then the final byte.
        if (i + 1 >= pending_.size()) break;
        char intro = pending_[i + 1];
        // Only the ESC is used up, so the next byte is decoded by itself: ESC q gives Other, then
        // Quit.
        if (intro != '[' && intro != 'O') {
            keys.push_back(Key::Other);
            ++i;
            continue;
        }
        // For ESC [ 1 ; 5 C, k skips "1;5" and stops at C, which gives Right.
        size_t k = i + 2;
        while (k < pending_.size() &&
               ((pending_[k] >= '0' && pending_[k] <= '9') || pending_[k] == ';'))
            ++k;
        if (k >= pending_.size()) break;
        switch (pending_[k]) {
            case 'A':
                keys.push_back(Key::Up);
                break;
            case 'B':
                keys.push_back(Key::Down);
                break;
            case 'C':
                keys.push_back(Key::Right);
                break;
            case 'D':
                keys.push_back(Key::Left);
                break;
            default:
                keys.push_back(Key::Other);
                break;
        }
        i = k + 1;
    }
    pending_.erase(0, i);
    // A sequence can be no longer than this; anything longer is noise.
    if (pending_.size() > 16) pending_.clear();
    return keys;
}

// ---- Signals -------------------------------------------------------------------------------

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
    // The handler may interrupt code that is about to read errno, so a failing write must not
    // change it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    if (g_signalPipe[1] >= 0) (void)!write(g_signalPipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void InstallSignalPipe() {
    if (g_signalPipe[0] >= 0) return;
    // O_NONBLOCK keeps the handler from hanging on a full pipe, where the byte is dropped, and
    // lets TakeSignal return at once from an empty one.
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
    // A write to a closed pipe then fails with an error, which Out reports, instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

int SignalFd() {
    return g_signalPipe[0];
}

int TakeSignal() {
    unsigned char b;
    if (g_signalPipe[0] < 0 || read(g_signalPipe[0], &b, 1) != 1) return 0;
    return b;
}

Ready WaitEvents(int windowFd, int keyFd, int timeoutMs) {
    pollfd fds[3] = {{windowFd, POLLIN, 0}, {SignalFd(), POLLIN, 0}, {keyFd, POLLIN, 0}};
    Ready ready;
    // A timeout and an interrupting signal both end here: SA_RESTART does not restart poll, and
    // the next call finds the signal's byte.
    if (poll(fds, 3, timeoutMs) <= 0) return ready;
    ready.window = windowFd >= 0 && (fds[0].revents & POLLIN);
    ready.signal = fds[1].fd >= 0 && (fds[1].revents & POLLIN);
    ready.keys = keyFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP));
    return ready;
}

// ---- Terminal ------------------------------------------------------------------------------

struct RawTerminal::State {
    termios original;
};

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    if (!IsTerminal(fd)) return;
    saved_ = new State;
    if (tcgetattr(fd, &saved_->original) != 0) {
        delete saved_;
        saved_ = nullptr;
        return;
    }
    Resume();
}

RawTerminal::~RawTerminal() {
    Suspend();
    delete saved_;
}

void RawTerminal::Suspend() {
    if (!active_) return;
    tcsetattr(fd_, TCSANOW, &saved_->original);
    active_ = false;
}

void RawTerminal::Resume() {
    if (active_ || !saved_) return;
    termios raw = saved_->original;
    raw.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl-C and Ctrl-Z still signal
    // With these two, read returns as soon as one byte is there.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

void StopForSuspend(RawTerminal* raw) {
    // The terminal must be back in line mode before the stop; Resume runs only after the process
    // is continued.
    if (raw) raw->Suspend();
    raise(SIGSTOP);  // SIGTSTP is caught here, so the stop itself is asked for by hand
    if (raw) raw->Resume();
}

std::string Timestamp() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    localtime_r(&now.tv_sec, &local);
    char buf[32];
    // 45,000,000 ns / 1,000,000 is 45, printed as "045".
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000);
    return buf;
}

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

int TerminalWidth(int fd) {
    winsize ws = {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

bool Out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    // The stream's error flag stays set, so after one failed write later calls return false too.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void Err(const std::string& line) {
    std::fputs(("tonvela: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace cli
