// The `tonvela` tool when the audio fails under it: a server stopped. It says what happened and
// exits with its code; it does not pass for a missing handset.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rig.h"

namespace {
using namespace tvtest;
using tvcli::Result;
using tvcli::RunTool;
using tvcli::Tool;
namespace fs = std::filesystem;

constexpr int kToolTimeoutMs = 30000;

std::string Describe(const Result& r) {
    return "exit " + std::to_string(r.exitCode) +
           (r.signal ? " signal " + std::to_string(r.signal) : "") +
           (r.timedOut ? " (timed out)" : "") + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" +
           r.err;
}

// Stopped as a hung server is, and let go on when the scope ends, whatever the test did.
class FrozenServer {
  public:
    FrozenServer() : pid_(RigServerPid()) {}
    ~FrozenServer() { Thaw(); }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;
    bool Freeze() { return frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
    void Thaw() {
        if (frozen_) kill(pid_, SIGCONT);
        frozen_ = false;
    }

  private:
    pid_t pid_;
    bool frozen_ = false;
};

class CliFault : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
        char pattern[] = "/tmp/tonvela-clifault-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ready_ = true;
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
        if (ready_) Restore();
    }
    void Restore() {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    bool ready_ = false;
};

// Connections to the rig's server that wait in its queue (a stopped server accepts none) until
// it is full and refuses more; closed when the object ends.
class FullQueue {
  public:
    FullQueue() {
        const char* server = std::getenv("PULSE_SERVER");
        std::string path = server && std::strncmp(server, "unix:", 5) == 0 ? server + 5 : "";
        sockaddr_un address = {};
        if (path.empty() || path.size() >= sizeof address.sun_path) return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        for (int i = 0; i < 256 && !full_; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fds_.push_back(fd);
                continue;
            }
            full_ = errno == EAGAIN;
            close(fd);
            if (!full_) return;
        }
    }
    ~FullQueue() {
        for (int fd : fds_) close(fd);
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;
    bool full() const { return full_; }

  private:
    std::vector<int> fds_;
    bool full_ = false;
};

TEST_F(CliFault, AServerThatDoesNotAnswerIsNotAMissingHandset) {
    const std::string sound = FixturePath(FixtureKind::WavU8Mono8k);
    const std::vector<std::vector<std::string>> commands = {
        {"devices"}, {"play", sound},      {"record", Path("x.wav"), "--seconds", "1"},
        {"volume"},  {"volume", "1", "2"}, {"mic"},
        {"mute"},
    };
    // A server stopped for a moment still queues new connections; one stopped for longer has
    // a queue that is full, and then refuses them as if there were none.
    for (bool queueFull : {false, true}) {
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : "") +
                         (queueFull ? ", its queue full" : ""));
            FrozenServer frozen;
            ASSERT_TRUE(frozen.Freeze());
            std::optional<FullQueue> queue;
            if (queueFull) {
                queue.emplace();
                ASSERT_TRUE(queue->full());
            }
            Result r = RunTool(args, kToolTimeoutMs);
            EXPECT_EQ(r.exitCode, 4) << Describe(r);
            EXPECT_NE(r.err.find("tonvela: the audio server does not answer"), std::string::npos)
                << Describe(r);
            EXPECT_EQ(r.err.find("is not among the audio devices"), std::string::npos)
                << Describe(r);
        }
    }
    EXPECT_FALSE(fs::exists(Path("x.wav"))) << "a refused recording left its file";
    // Going on, the same server serves again.
    Result r = RunTool({"volume"}, kToolTimeoutMs);
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
}

}  // namespace
