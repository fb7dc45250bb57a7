// Runs the `tonvela` tool as a user would: with its output on pipes, or on a terminal of its own
// (a pseudo-terminal), with extra environment, signals and keys. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tvcli {

struct Result {
    int exitCode = -1;  // -1 when it did not exit by itself
    int signal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    std::string out, err;  // on a terminal both are in `out`
};

// The tool's path in the build tree.
std::string ToolPath();

// A run's exit, signal and output, for a failure's message.
std::string Describe(const Result& r);

// A running tool. Standard input is /dev/null (on a terminal: the terminal).
class Tool {
  public:
    // env: variables to set ("NAME=value") or remove ("NAME") for the tool only.
    Tool(const std::vector<std::string>& args, bool terminal = false,
         const std::vector<std::string>& env = {});
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Reads output until `needle` appears in stdout (the terminal) after `from`, at most
    // timeoutMs; true when it did.
    bool WaitForOutput(const std::string& needle, int timeoutMs, size_t from = 0);
    const std::string& out() const { return result_.out; }
    // Takes in what the tool writes for ms.
    void Gather(int ms);
    void Signal(int signo);
    void Type(const std::string& keys);  // terminal only
    Result Wait(int timeoutMs);

  private:
    void Pump(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;  // a terminal's master is outFd_
    bool exited_ = false;
    Result result_;
};

// Runs the tool to its end.
Result RunTool(const std::vector<std::string>& args, int timeoutMs = 30000,
               const std::vector<std::string>& env = {});

}  // namespace tvcli
