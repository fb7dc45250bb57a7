/*
 * Starts the command-line tool as a child process and collects its output and its exit code or
 * ending signal. The constructor forks onto pipes or a pseudo-terminal. After that Pump does the
 * reading: it appends to result_ and sets a descriptor to -1 when its stream ends. WaitForOutput,
 * Gather and Wait call Pump in loops with a deadline, so output is taken in just while one of them
 * runs. Wait reaps the child and sets exited_, which keeps Signal and the destructor from using a
 * process id the system may have given to another process.
 */
#include "cli_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#ifndef TONVELA_CLI_PATH
#error "TONVELA_CLI_PATH names the tool under test"
#endif

extern char** environ;

namespace tvcli {
namespace {
using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as no limit. A remainder under one millisecond
// also counts as 0.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The environment with the changes: "NAME=value" sets, "NAME" removes.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& c : changes) {
        std::string name = c.substr(0, c.find('='));
        // Going backwards, an erase shifts just the entries already checked. Comparing with the
        // "=" keeps "PATH" from matching "PATHEXT=x".
        for (size_t i = env.size(); i-- > 0;)
            if (env[i].compare(0, name.size() + 1, name + "=") == 0) env.erase(env.begin() + i);
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

// The pointers refer into the strings, which must stay alive and unchanged until execve has run.
// The null pointer ends the list, as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}
}  // namespace

std::string Describe(const Result& r) {
    return "exit " + std::to_string(r.exitCode) +
           (r.signal ? " signal " + std::to_string(r.signal) : "") +
           (r.timedOut ? " (timed out)" : "") + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" +
           r.err;
}

std::string ToolPath() {
    return TONVELA_CLI_PATH;
}

Tool::Tool(const std::vector<std::string>& args, bool terminal,
           const std::vector<std::string>& env) {
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = Environment(env);
    std::vector<char*> argp = Pointers(argv), envp = Pointers(envStrings);
    if (terminal) {
        winsize ws = {};
        ws.ws_row = 24;
        ws.ws_col = 100;
        int master = -1;
        pid_ = forkpty(&master, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
        if (pid_ == 0) {
            execve(argp[0], argp.data(), envp.data());
            // Reached when execve fails. _exit skips the exit handlers and buffered output
            // inherited from the parent, and Wait reports exit code 127.
            _exit(127);
        }
        outFd_ = master;
    } else {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            // The copies dup2 makes lack the close-on-exec flag, so they survive execve while the
            // pipe ends themselves close.
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        // If the parent kept its write ends, read would not report the end of output after the
        // child has gone.
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
}

Tool::~Tool() {
    // A test that returns early through a failed ASSERT still ends and reaps its tool here.
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Tool::Pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    for (int k = 0; k < 2; ++k) {
        // A hang-up can come without POLLIN, and the read below is what notices the end, so it
        // counts as readable too.
        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
            (k == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of output (a terminal reports EIO once its program has gone).
            close(fds[k].fd);
            (k == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

bool Tool::WaitForOutput(const std::string& needle, int timeoutMs, size_t from) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Searching before the end-of-stream check lets the last bytes read still count.
        if (result_.out.find(needle, from) != std::string::npos) return true;
        if ((outFd_ < 0 && errFd_ < 0) || MsLeft(deadline) == 0) return false;
        Pump(MsLeft(deadline) < 50 ? MsLeft(deadline) : 50);
    }
}

// Takes the full time even after the output has ended, because poll ignores negative descriptors
// and just waits.
void Tool::Gather(int ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (MsLeft(deadline) > 0) Pump(MsLeft(deadline));
}

void Tool::Signal(int signo) {
    if (!exited_) kill(pid_, signo);
}

void Tool::Type(const std::string& keys) {
    if (outFd_ >= 0 && errFd_ < 0) (void)!write(outFd_, keys.data(), keys.size());
}

Result Tool::Wait(int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
            break;
        }
        if (MsLeft(deadline) == 0) {
            result_.timedOut = true;
            // The status of this kill is not recorded: a timed-out run keeps exitCode -1 and
            // signal 0.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            break;
        }
        // Reading between the checks keeps a full pipe from blocking the tool, which could then
        // never exit.
        Pump(20);
    }
    // What the program wrote before it ended.
    Clock::time_point drain = Clock::now() + std::chrono::milliseconds(2000);
    while ((outFd_ >= 0 || errFd_ >= 0) && MsLeft(drain) > 0) Pump(50);
    return result_;
}

Result RunTool(const std::vector<std::string>& args, int timeoutMs,
               const std::vector<std::string>& env) {
    Tool tool(args, false, env);
    return tool.Wait(timeoutMs);
}

}  // namespace tvcli
