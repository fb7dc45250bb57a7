// The `tonvela` tool when the audio fails under it: a server killed or stopped, the handset's
// sink or source gone. Each failure has its exit code and says what happened; none passes for
// the file's end or a missing handset.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/temp_dir.h"

namespace {
using namespace tvtest;
using tvcli::Describe;
using tvcli::Result;
using tvcli::RunTool;
using tvcli::Tool;
namespace fs = std::filesystem;

constexpr int kToolTimeoutMs = 30000;

int64_t SizeOf(const std::string& file) {
    std::error_code missing;
    const auto size = fs::file_size(file, missing);
    return missing ? -1 : static_cast<int64_t>(size);
}

bool KillServer() {
    return KillAndAwait(RigServerPid());
}

// Stopped as a hung server is, and let go on when the scope ends, whatever the test did: the
// whole server, since on PipeWire pipewire-pulse answers for a while with pipewire alone stopped.
class FrozenServer {
  public:
    FrozenServer() : pids_(RigServerPids()) {}
    ~FrozenServer() { Thaw(); }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;
    bool Freeze() {
        frozen_ = !pids_.empty();
        for (pid_t pid : pids_) frozen_ = frozen_ && pid > 0 && kill(pid, SIGSTOP) == 0;
        return frozen_;
    }
    void Thaw() {
        for (pid_t pid : pids_)
            if (pid > 0) kill(pid, SIGCONT);
        frozen_ = false;
    }

  private:
    std::vector<pid_t> pids_;
    bool frozen_ = false;
};

class CliFault : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
        dir_ = std::make_unique<TempDir>("tonvela-clifault");
        ready_ = true;
    }
    void TearDown() override {
        dir_.reset();
        if (ready_) Restore();
    }
    void Restore() {
        ASSERT_EQ(EnsureRig(), "");
        ResetRig();
    }
    std::string Path(const std::string& name) const { return dir_->File(name); }

    // A tone of `seconds` made by the ffmpeg tool; `codec` options pick the format.
    std::string Tone(const std::string& name, int seconds, const std::vector<std::string>& codec) {
        const std::string file = Path(name);
        std::vector<std::string> argv = {
            "ffmpeg", "-v",
            "error",  "-y",
            "-f",     "lavfi",
            "-i",     "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back(file);
        ProcessResult r = RunProcess(argv, 30000);
        if (r.exitCode != 0) throw std::runtime_error(DescribeFailure(argv, r));
        return file;
    }

    std::unique_ptr<TempDir> dir_;
    bool ready_ = false;
};

// The library posts the same message at the file's end and when the output fails: the tool
// must not take a failure for the end, nor an end for a failure.
TEST_F(CliFault, APlaybackPlayedToItsEndFinishesWithExitZero) {
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    // 8-bit mono's positions move in whole seconds, the coarsest steps there are.
    const Case cases[] = {
        {"s16.wav", {"-ac", "2", "-c:a", "pcm_s16le"}},
        {"u8.wav", {"-ac", "1", "-ar", "8000", "-c:a", "pcm_u8"}},
        {"cbr.mp3", {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}},
        {"aac.m4a", {"-ac", "2", "-c:a", "aac", "-b:a", "96k"}},
        {"opus.ogg", {"-ac", "2", "-c:a", "libopus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Tone(c.name, 4, c.codec);
        Result r = RunTool({"play", file}, kToolTimeoutMs);
        EXPECT_EQ(r.exitCode, 0) << Describe(r);
        EXPECT_NE(r.out.find("finished " + file), std::string::npos) << Describe(r);
        EXPECT_EQ(r.err, "") << Describe(r);
    }
}

TEST_F(CliFault, APlaybackOrRecordingCutOffByTheAudioFailsWithExitCode4) {
    const std::string tone = Tone("long.wav", 12, {"-ac", "2", "-c:a", "pcm_s16le"});
    struct Fault {
        const char* name;
        std::function<bool(FrozenServer*)> cause;
        const char* playSays;
        const char* recordSays;
    };
    const Fault faults[] = {
        {"server killed", [](FrozenServer*) { return KillServer(); }, "the audio server went away",
         "the audio server went away"},
        {"server stopped", [](FrozenServer* f) { return f->Freeze(); },
         "the audio server does not answer", "the audio server does not answer"},
        {"handset unplugged",
         [](FrozenServer*) {
             UnloadSink(kHandsetSink);
             UnloadSource(kHandsetSource);
             return true;
         },
         "the handset's speaker went away", "the handset's microphone went away"},
    };
    struct Command {
        std::vector<std::string> args;
        const char* running;  // a progress line once it runs
        const char* success;  // what it prints when it ends well
        std::string recording;
    };
    const std::string recording = Path("cut.wav");
    const Command commands[] = {
        {{"play", tone}, "0:01.0 / 0:12.0  playing", "finished", ""},
        {{"record", recording}, "recording 0:01", "wrote", recording},
    };
    // Half a second of the rig's 44.1 kHz mono.
    constexpr int64_t kSomeSound = 44100;
    for (const Fault& fault : faults) {
        for (const Command& command : commands) {
            const std::string label = command.args[0] + ", " + fault.name;
            SCOPED_TRACE(label);
            Result r;
            {
                FrozenServer frozen;
                Tool tool(command.args);
                ASSERT_TRUE(tool.WaitForOutput(command.running, 10000)) << tool.out();
                // The rig's microphones deliver in bursts: the fault comes once the file holds
                // sound.
                if (!command.recording.empty()) {
                    for (int i = 0; i < 100 && SizeOf(recording) <= kSomeSound; ++i)
                        tool.Gather(100);
                    ASSERT_GT(SizeOf(recording), kSomeSound) << tool.out();
                }
                ASSERT_TRUE(fault.cause(&frozen));
                // A stopped server holds the stream until the library gives it up.
                r = tool.Wait(20000);
            }
            EXPECT_EQ(r.exitCode, 4) << Describe(r);
            EXPECT_EQ(r.out.find(command.success), std::string::npos) << Describe(r);
            const bool record = !command.recording.empty();
            const std::string says = record ? fault.recordSays : fault.playSays;
            EXPECT_NE(r.err.find(says), std::string::npos) << Describe(r);
            if (record) {
                EXPECT_NE(r.err.find("ended by itself"), std::string::npos) << Describe(r);
                EXPECT_GT(SizeOf(recording), kSomeSound) << "the recording is lost";
            } else {
                EXPECT_NE(r.err.find(" of 0:12.0"), std::string::npos) << Describe(r);
            }
            ASSERT_NO_FATAL_FAILURE(Restore());
        }
    }
}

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
