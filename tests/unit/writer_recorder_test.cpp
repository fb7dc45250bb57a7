// The recording exports and the recorder's lifetime, without audio: refusals, bad arguments, a
// missing input device, stale handles, and stoppers racing the thread that frees the recorder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "devices/audio_library.h"
#include "record/sound_recorder.h"
#include "support/module_fixture.h"
#include "support/temp_dir.h"
#include "tonvela.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Replaces the default device lookup through g_recorderInputDevice, so the no-device path runs
// even on a machine that has a microphone.
int NoInputDevice() {
    return paNoDevice;
}

// Widens each byte to one UTF-16 unit, which is right for ASCII only. The temporary folder and the
// file names used here are ASCII.
std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class Recording : public tvtest::ModuleFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleFixture::SetUp());
        ctx_ = ModuleAcquire();
        ASSERT_TRUE(ctx_);
    }
    void TearDown() override {
        // A recorder's thread ends just after the module went idle: let it finish first.
        auto until = Clock::now() + std::chrono::seconds(10);
        while (RecorderAcquire(lastHandle_) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_recorderInputDevice = &AudioLibraryDefaultInputDevice;
        ctx_.reset();
        ModuleFixture::TearDown();
    }

    // MsgStreamFinished messages waiting for the module window.
    int FinishedMessages() {
        int n = 0;
        TvMessage m{};
        while (TvWindowGetMessage(window, 0, &m) == 1) {
            EXPECT_EQ(m.message, unsigned(MsgStreamFinished));
            EXPECT_EQ(m.wParam, 0u);
            EXPECT_EQ(m.lParam, 1);
            ++n;
        }
        return n;
    }

    // The handler posts just after the module went idle: waits (bounded) for the first message.
    int AwaitFinishedMessages() {
        auto until = Clock::now() + std::chrono::seconds(5);
        int n = 0;
        while (n == 0 && Clock::now() < until) {
            TvMessage m{};
            if (TvWindowGetMessage(window, 50, &m) == 1) {
                EXPECT_EQ(m.message, unsigned(MsgStreamFinished));
                ++n;
            }
        }
        return n + FinishedMessages();
    }

    // Waits (bounded, so a hang fails) until the module has left ModeRecording.
    bool LeavesRecording() {
        // Polls the mode every millisecond. The 10 s limit turns a recorder that stays in
        // recording mode into a false result.
        auto until = Clock::now() + std::chrono::seconds(10);
        while (ctx_->mode == ModeRecording) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A recorder whose thread runs without audio: its input counts as open, it has no stream
    // and no writer, and it reports to the module like a real one.
    TvRecorder* StartBareRecorder(RecorderCallback report = nullptr) {
        // The mode is set by hand because PhoneRecordFile, which needs an input device, is
        // bypassed. Returns null when the recorder or its thread cannot be created.
        ModuleSetMode(*ctx_, ModeRecording);
        RecorderRef r = RecorderCreate();
        if (!r) return nullptr;
        r->streamOpen = 1;
        r->callback = report ? report : &RecorderReportToModule;
        if (!RecorderStartThread(r)) return nullptr;
        // The local reference ends with this function, so the test keeps a handle and no
        // ownership. The handle is also remembered for TearDown, which waits until it no longer
        // resolves.
        lastHandle_ = static_cast<TvRecorder*>(RecorderHandle(r.get()));
        return lastHandle_;
    }

    tvtest::TempDir dir_{"tonvela-record"};
    ModuleRef ctx_;
    TvRecorder* lastHandle_ = nullptr;
};

// ---- Refusals and bad arguments --------------------------------------------------------------

enum class Busy { NoModule, Playing, Recording };

struct RefusalCase {
    const char* name;
    Busy busy;
};

// GoogleTest finds this overload by argument type and prints the case's name in its output instead
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordingRefused : public Recording, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RecordingRefused, ReturnsNullWithMinusTwoAndChangesNothing) {
    const std::string path = dir_.File("refused.wav");
    int32_t modeBefore = ModeIdle;
    switch (GetParam().busy) {
        case Busy::NoModule:
            UninitPhoneAudModule();
            break;
        case Busy::Playing:
            ModuleSetMode(*ctx_, ModePlaying);
            modeBefore = ModePlaying;
            break;
        case Busy::Recording:
            ModuleSetMode(*ctx_, ModeRecording);
            modeBefore = ModeRecording;
            break;
    }
    int error = 0;
    EXPECT_EQ(PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, &error), nullptr);
    EXPECT_EQ(error, TV_ERR_STATE);
    EXPECT_EQ(PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, nullptr), nullptr);
    if (GetParam().busy != Busy::NoModule) {
        EXPECT_EQ(ctx_->mode, modeBefore);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(FinishedMessages(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordingRefused,
                         ::testing::Values(RefusalCase{"noModule", Busy::NoModule},
                                           RefusalCase{"duringPlayback", Busy::Playing},
                                           RefusalCase{"duringRecording", Busy::Recording}));

// Each case spoils one argument and keeps the others valid, so a failure points at the check for
// that argument.
struct BadArgumentCase {
    const char* name;
    bool nullPath;
    int sampleRate;
    int channels;
};

void PrintTo(const BadArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordingBadArgument : public Recording,
                             public ::testing::WithParamInterface<BadArgumentCase> {};

TEST_P(RecordingBadArgument, FailsWithMinusOneAndCreatesNothing) {
    const BadArgumentCase& c = GetParam();
    const std::u16string path = Utf16(dir_.File("bad.wav"));
    for (bool nullError : {false, true}) {
        int error = 0;
        TvRecorder* r = PhoneRecordFile(c.nullPath ? nullptr : path.c_str(), c.sampleRate,
                                        c.channels, 0, nullError ? nullptr : &error);
        EXPECT_EQ(r, nullptr);
        if (!nullError) {
            EXPECT_EQ(error, TV_ERR_FAILED);
        }
    }
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_EQ(FinishedMessages(), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RecordingBadArgument,
                         ::testing::Values(BadArgumentCase{"zeroRate", false, 0, 1},
                                           BadArgumentCase{"negativeRate", false, -16000, 1},
                                           BadArgumentCase{"negativeChannels", false, 16000, -1},
                                           BadArgumentCase{"nullPath", true, 16000, 1}));

TEST_F(Recording, WithoutAnInputDeviceFailsIdleAndLeavesAFinishedEmptyFile) {
    g_recorderInputDevice = &NoInputDevice;
    const std::string path = dir_.File("nodevice.wav");
    int error = 0;
    EXPECT_EQ(PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, &error), nullptr);
    EXPECT_EQ(error, TV_ERR_FAILED);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(ctx_->activeStream, nullptr);
    ASSERT_TRUE(fs::exists(path));
    // The trailer sets the RIFF size, which the header alone leaves open.
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    uint32_t riffSize = 0;
    std::memcpy(&riffSize, head + 4, 4);
    EXPECT_EQ(std::string(head, 4), "RIFF");
    EXPECT_EQ(riffSize + 8u, fs::file_size(path));
    EXPECT_EQ(FinishedMessages(), 0);
}

struct TargetCase {
    const char* name;
    const char* device;  // linked to under the file's name; null: a FIFO or a folder
    bool folder;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordingTarget : public Recording, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(RecordingTarget, OnlyARegularFileIsRecordedIntoAndTheRefusalDoesNotBlock) {
    const TargetCase& c = GetParam();
    const std::string path = dir_.File("target.wav");
    if (c.device) {
        fs::create_symlink(c.device, path);
    } else if (c.folder) {
        ASSERT_TRUE(fs::create_directory(path));
    } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    testing::internal::CaptureStderr();
    auto recording = std::async(std::launch::async, [&] {
        int error = 0;
        TvRecorder* r = PhoneRecordFile(Utf16(path).c_str(), 16000, 1, 0, &error);
        return std::make_pair(r, error);
    });
    if (recording.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked open go
        recording.wait();
        if (unblock >= 0) close(unblock);
        testing::internal::GetCapturedStderr();
        FAIL() << "PhoneRecordFile blocked on " << c.name;
    }
    auto [recorder, error] = recording.get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open '" + path + "'\n");
    EXPECT_EQ(recorder, nullptr);
    EXPECT_EQ(error, TV_ERR_FAILED);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(FinishedMessages(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordingTarget,
                         ::testing::Values(TargetCase{"fifo", nullptr, false},
                                           TargetCase{"devZero", "/dev/zero", false},
                                           TargetCase{"devUrandom", "/dev/urandom", false},
                                           TargetCase{"devFull", "/dev/full", false},
                                           TargetCase{"folder", nullptr, true}));

// ---- Handles -----------------------------------------------------------------------------------

TEST_F(Recording, StopWithANullStaleOrForeignHandleDoesNothing) {
    // Recording mode without a recorder makes a wrongful stop visible: if one of the bad handles
    // were accepted, the mode would change.
    ModuleSetMode(*ctx_, ModeRecording);
    int notARecorder = 0;
    PhoneStopRecord(nullptr);
    // A readable address that is not a recorder: the handle has to be looked up among the known
    // ones and not simply dereferenced.
    PhoneStopRecord(reinterpret_cast<TvRecorder*>(&notARecorder));
    EXPECT_EQ(ctx_->mode, ModeRecording);

    TvRecorder* stale = StartBareRecorder();
    ASSERT_NE(stale, nullptr);
    PhoneStopRecord(stale);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(AwaitFinishedMessages(), 1);

    TvRecorder* live = StartBareRecorder();
    ASSERT_NE(live, nullptr);
    // The second recorder must not get the first one's handle. With equal values, the stale stop
    // below could not be told from a real one.
    EXPECT_NE(live, stale);
    PhoneStopRecord(stale);
    EXPECT_EQ(ctx_->mode, ModeRecording) << "a stale handle stopped the live recording";
    PhoneStopRecord(live);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(RecorderAcquire(live), nullptr);
}

TEST_F(Recording, StopWhileIdleWakesTheThreadAtOnce) {
    // A recorder whose stream never started waits in RecorderIdle for 5 s at a time; the stop's
    // wake-up must reach it rather than the stopper itself.
    TvRecorder* r = StartBareRecorder();
    ASSERT_NE(r, nullptr);
    auto start = Clock::now();
    PhoneStopRecord(r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The idle wait lasts 5 s, so a stop that returned because that wait ran out would normally
    // take longer than the 4 s allowed here.
    EXPECT_LT(ms, 4000) << "the idle thread slept through the stop";
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_EQ(AwaitFinishedMessages(), 1);
}

// ---- Stoppers and the freeing thread ---------------------------------------------------------

std::atomic<int> g_quickEnds{0};

// Ends the module's recording mode at once, so the thread frees the recorder within
// microseconds of releasing its stoppers: the tightest race with a stopper still in its wait.
int QuickReport(SoundRecorder*, int code, int) {
    // Other events are ignored. No message is posted from here, so tests that use this callback
    // count g_quickEnds instead of window messages.
    if (code == RecorderEventEnd) {
        ++g_quickEnds;
        if (ModuleRef ctx = ModuleAcquire()) ctx->mode = ModeIdle;
    }
    return 0;
}

struct LifetimeCase {
    const char* name;
    bool endsByItself;  // the thread stops itself (a failed write) while the host stops too
    bool quickReport;   // QuickReport instead of the module's handler
    int rounds;
};

void PrintTo(const LifetimeCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderLifetime : public Recording, public ::testing::WithParamInterface<LifetimeCase> {};

// In each round three threads stop the same recorder at once while its own thread ends and frees
// it. The round passes when the stoppers return, the mode is idle and the handle no longer
// resolves.
TEST_P(RecorderLifetime, StoppersNeverTouchAFreedRecorder) {
    const LifetimeCase& c = GetParam();
    constexpr int kStoppers = 3;
    // The counter is shared by the parameter cases, so it starts again from zero for each of them.
    // It is atomic because recorder threads raise it.
    g_quickEnds = 0;
    for (int round = 0; round < c.rounds; ++round) {
        TvRecorder* handle = StartBareRecorder(c.quickReport ? &QuickReport : nullptr);
        ASSERT_NE(handle, nullptr);
        if (c.endsByItself) {
            // What a failed write does: the thread switches itself to stopping.
            RecorderRef r = RecorderAcquire(handle);
            ASSERT_TRUE(r);
            // The state is changed before the signal, so that the thread finds the new state when
            // it wakes. The other way round it could see the old one and go back to waiting.
            r->state = RecorderStopping;
            up_event_signal(r->wakeEvent);
        }
        // Shared with the stoppers, which are left behind if they hang.
        auto go = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<int>>(0);
        std::vector<std::thread> stoppers;
        for (int i = 0; i < kStoppers; ++i) {
            // The captures are copies: a stopper that hangs is detached and may outlive this
            // test's stack frame.
            stoppers.emplace_back([go, done, handle] {
                while (*go == 0) std::this_thread::yield();
                PhoneStopRecord(handle);
                ++*done;
            });
        }
        *go = 1;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (*done < kStoppers && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (*done < kStoppers) {
            // Destroying a joinable std::thread ends the process, so hanging stoppers are detached
            // before FAIL returns from the test.
            for (auto& t : stoppers) t.detach();
            FAIL() << "a stopper hangs in round " << round;
        }
        for (auto& t : stoppers) t.join();
        ASSERT_TRUE(LeavesRecording()) << "round " << round;
        EXPECT_EQ(ctx_->mode, ModeIdle);
        if (!c.quickReport) {
            // The end is reported once per recording, however many stoppers came.
            EXPECT_EQ(AwaitFinishedMessages(), 1) << "round " << round;
        }
        auto until = Clock::now() + std::chrono::seconds(5);
        // Idle mode does not yet mean that the recorder is gone, as its thread still has to let go
        // of it. Polling gives the thread up to 5 s.
        while (RecorderAcquire(handle) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(RecorderAcquire(handle), nullptr) << "the thread did not destroy it";
        PhoneStopRecord(handle);  // afterwards: nothing, the module is idle
    }
    if (c.quickReport) {
        // One end event per round, although three stoppers came: 150 rounds must give exactly 150.
        EXPECT_EQ(g_quickEnds, c.rounds);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, RecorderLifetime,
                         ::testing::Values(LifetimeCase{"hostStops", false, false, 40},
                                           LifetimeCase{"endsByItselfWhileHostStops", true, false,
                                                        40},
                                           LifetimeCase{"hostStopsQuickEnd", false, true, 150},
                                           LifetimeCase{"endsByItselfQuickEnd", true, true, 150}));

TEST_F(Recording, WithoutAThreadTheStopDestroysTheRecorderItself) {
    ModuleSetMode(*ctx_, ModeRecording);
    RecorderRef r = RecorderCreate();
    ASSERT_TRUE(r);
    r->streamOpen = 1;
    r->callback = &RecorderReportToModule;
    // Makes the thread creation inside RecorderStartThread fail, which leaves a recorder that
    // counts as open but has no thread to free it.
    up_test_fail_thread_creates(1);
    EXPECT_FALSE(RecorderStartThread(r));
    EXPECT_EQ(r->running, 0u);
    auto* handle = static_cast<TvRecorder*>(RecorderHandle(r.get()));
    std::weak_ptr<SoundRecorder> watch = r;
    // The test's own reference goes before the stop, while the weak pointer stays to watch.
    // Otherwise the recorder would survive the stop and expired() would be false.
    r.reset();
    PhoneStopRecord(handle);
    EXPECT_EQ(ctx_->mode, ModeIdle);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(FinishedMessages(), 0) << "nothing is posted without a thread";
}

}  // namespace
