/*
 * Spawns the program with its output on a pipe, reads the pipe until it closes or time runs out,
 * then reaps the child. One deadline, fixed right after the spawn, covers both phases, so a
 * program that closes its output but runs on is killed too. A program that cannot start is
 * reported in the result with exitCode left at -1, while an empty argv or a failed pipe throws.
 * DescribeFailure turns such a result into one message.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tvtest {
namespace {
constexpr size_t kKeepOutput = 64 * 1024;

// Closes its descriptor at scope end; -1 means there is nothing left to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};
}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         ProcessOutput output) {
    const bool merged = output == ProcessOutput::Merged;
    ProcessResult result;
    if (argv.empty()) throw std::invalid_argument("RunProcess: no program");
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 puts on 1 and 2
    // lack the flag and survive.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    Fd readEnd{fds[0]}, writeEnd{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    if (merged) {
        posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0) {
        result.output = "cannot start " + argv[0] + ": " + strerror(rc);
        return result;
    }
    // The parent's copy must go, or read would not see the end of the output once the child exits.
    close(writeEnd.fd);
    writeEnd.fd = -1;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{readEnd.fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(readEnd.fd, buf, sizeof buf);
        if (got > 0) {
            result.output.append(buf, static_cast<size_t>(got));
            // Drops the oldest bytes: with 65536 kept and 4096 more read, the first 4096 go.
            if (merged && result.output.size() > kKeepOutput)
                result.output.erase(0, result.output.size() - kKeepOutput);
        } else if (got == 0 || errno != EINTR) {
            open = false;
        }
    }
    // The output closed: the program is ending (or it handed its output to nobody and runs on,
    // which the deadline covers).
    if (result.timedOut) kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        // After a kill the wait may block, since SIGKILL ends the child; before that it polls
        // every 5 ms up to the deadline.
        pid_t w = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
        } else {
            usleep(5000);
        }
    }
    // A program ended by a signal keeps -1, as does one killed for running out of time.
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string DescribeFailure(const std::vector<std::string>& argv, const ProcessResult& result) {
    std::string cmd;
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    std::string how = result.timedOut        ? "did not finish in time"
                      : result.exitCode >= 0 ? "exited with " + std::to_string(result.exitCode)
                                             : "did not exit normally";
    return cmd + " " + how + (result.output.empty() ? "" : ":\n" + result.output);
}

}  // namespace tvtest
