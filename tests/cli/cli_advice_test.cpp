// What the tool tells its user to do depends on where it runs: a build in the source tree
// offers the project's simulated handset, any other copy only what its user has.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {
using tvcli::Result;
using tvcli::RunTool;
namespace fs = std::filesystem;

TEST(CliAdvice, OnlyABuildInTheSourceTreeOffersTheAudioRig) {
    tvtest::TempDir temp("tonvela-advice");
    const std::string& dir = temp.path();
    const std::string noServer = "PULSE_SERVER=unix:" + dir + "/no-such-socket";

    Result built = RunTool({"volume"}, 30000, {noServer});
    EXPECT_EQ(built.exitCode, 4) << built.err;
    const std::string start = " start && eval";
    size_t at = built.err.find("/scripts/audio-rig" + start);
    ASSERT_NE(at, std::string::npos) << built.err;
    size_t from = built.err.rfind(' ', at) + 1;
    std::string script = built.err.substr(from, at + 18 - from);
    EXPECT_TRUE(fs::exists(script)) << script << " named, which is not there";

    // The same binary elsewhere (it finds the library through its build's run path).
    const std::string copy = dir + "/bin/tonvela";
    fs::create_directories(dir + "/bin");
    fs::copy_file(tvcli::ToolPath(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    tvtest::ProcessResult elsewhere = tvtest::RunProcess({"env", noServer, copy, "volume"}, 30000);
    EXPECT_EQ(elsewhere.exitCode, 4) << elsewhere.output;
    EXPECT_NE(elsewhere.output.find("no audio server answers"), std::string::npos)
        << elsewhere.output;
    EXPECT_EQ(elsewhere.output.find("audio-rig"), std::string::npos) << elsewhere.output;
}

}  // namespace
