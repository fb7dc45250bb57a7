/*
 * Runs small shell commands through RunProcess and checks what comes back: the output kept in each
 * mode, the exit code, and the timeout flag. Both tests go through the merged and the
 * standard-output-only mode, because the two differ in what they keep and how much.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using tvtest::ProcessOutput;
using tvtest::RunProcess;

TEST(RunProcess, KeepsTheOutputItWasAskedFor) {
    const std::string bothStreams = "echo out; echo err >&2";
    const std::string big = "head -c 200000 /dev/zero";
    struct Case {
        const char* name;
        std::string script;
        ProcessOutput output;
        std::string expected;  // empty: compare the size only
        size_t size;
    };
    // The big script writes 200000 zero bytes: merged output is cut to 65536 of them, while
    // standard output alone keeps them all.
    const Case cases[] = {
        {"merged streams", bothStreams, ProcessOutput::Merged, "out\nerr\n", 8},
        {"standard output only", bothStreams, ProcessOutput::StdoutOnly, "out\n", 4},
        {"merged: the last 64 KiB", big, ProcessOutput::Merged, "", 64 * 1024},
        {"standard output: all of it", big, ProcessOutput::StdoutOnly, "", 200000},
    };
    for (const Case& c : cases) {
        tvtest::ProcessResult r = RunProcess({"sh", "-c", c.script}, 10000, c.output);
        EXPECT_EQ(r.exitCode, 0) << c.name;
        EXPECT_FALSE(r.timedOut) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(r.output, c.expected) << c.name;
        }
        EXPECT_EQ(r.output.size(), c.size) << c.name;
    }
}

TEST(RunProcess, ReportsExitCodesAndKillsWhatOverstays) {
    for (ProcessOutput output : {ProcessOutput::Merged, ProcessOutput::StdoutOnly}) {
        tvtest::ProcessResult failed = RunProcess({"sh", "-c", "exit 3"}, 10000, output);
        EXPECT_EQ(failed.exitCode, 3);
        // The limit of 200 ms is far below the 10 s sleep, so only a kill ends it; the exit code
        // is then -1.
        tvtest::ProcessResult slow = RunProcess({"sleep", "10"}, 200, output);
        EXPECT_TRUE(slow.timedOut);
        EXPECT_EQ(slow.exitCode, -1);
        // Only a nonzero code is required for a program that cannot be started, not a particular
        // value.
        tvtest::ProcessResult missing = RunProcess({"no-such-program-here"}, 10000, output);
        EXPECT_NE(missing.exitCode, 0);
    }
}
}  // namespace
