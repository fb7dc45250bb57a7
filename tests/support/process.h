// Runs a helper program (ffmpeg, the rig script) without a shell, bounded in time.
#pragma once

#include <string>
#include <vector>

namespace tvtest {

struct ProcessResult {
    int exitCode = -1;  // the program's exit status; -1 when it did not exit by itself
    bool timedOut = false;
    std::string output;  // as the ProcessOutput asked for
};

// What RunProcess keeps of the program's output.
enum class ProcessOutput {
    Merged,      // standard output and error together, the last 64 KiB: for messages
    StdoutOnly,  // all of standard output, error discarded: for data such as decoded samples
};

// Runs argv[0] (looked up on PATH) with argv and waits at most timeoutMs; a program still running
// then is killed. Standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         ProcessOutput output = ProcessOutput::Merged);

// "ffmpeg -y ... exited with 1: <output>" for failure messages.
std::string DescribeFailure(const std::vector<std::string>& argv, const ProcessResult& result);

}  // namespace tvtest
