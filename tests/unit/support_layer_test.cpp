/*
 * Pins down the behaviour of the small system layer: events, mutexes, thread creation and the log
 * file. The event and thread tests use real threads and short sleeps, with atomics carrying
 * results back to the test. Hooks make the next event or thread creation fail on request, so the
 * error paths can be reached. The log tests share a fixture that points the logger at a temporary
 * file and compare what was written byte for byte.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "port/sys.h"

namespace {
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(Event, SignalBeforeWaitIsKeptForOneWait) {
    up_event* e = up_event_create();
    ASSERT_NE(e, nullptr);
    up_event_signal(e);
    up_event_signal(e);  // auto-reset: two signals release one wait
    EXPECT_EQ(up_event_wait(e, nullptr, 1000), UP_WAIT_SIGNALLED);
    // The first wait consumed the signal, and the second signal was not counted, so this one runs
    // out.
    EXPECT_EQ(up_event_wait(e, nullptr, 30), UP_WAIT_TIMEOUT);
    up_event_destroy(e);
}

TEST(Event, NullEventAndNullLock) {
    // Has to return at once despite the endless timeout; otherwise the test would hang here.
    EXPECT_EQ(up_event_wait(nullptr, nullptr, UP_WAIT_FOREVER), UP_WAIT_NO_EVENT);
    EXPECT_EQ(up_mutex_lock(nullptr), -1);
    EXPECT_EQ(up_mutex_unlock(nullptr), -1);
    up_event_signal(nullptr);
    up_event_destroy(nullptr);
    up_mutex_destroy(nullptr);
}

TEST(Event, WaitReleasesTheCallersLockAndTakesItBack) {
    up_event* e = up_event_create();
    up_mutex* lock = up_mutex_create();
    ASSERT_TRUE(e && lock);
    std::atomic<int> otherHadLock{0};
    std::atomic<bool> waiterReturned{false};
    std::atomic<bool> otherDone{false};
    // Taken before the other thread starts, so that thread can get the lock only through the wait
    // below.
    up_mutex_lock(lock);
    std::thread other([&] {
        up_mutex_lock(lock);  // possible only while the waiter has released it
        otherHadLock = 1;
        up_mutex_unlock(lock);
        up_event_signal(e);
        while (!waiterReturned) std::this_thread::yield();
        up_mutex_lock(lock);  // blocks while the waiter holds the lock again
        otherDone = true;
        up_mutex_unlock(lock);
    });
    EXPECT_EQ(up_event_wait(e, lock, 5000), UP_WAIT_SIGNALLED);
    // Set while this thread holds the lock again; it sends the other thread into its second lock
    // attempt.
    waiterReturned = true;
    EXPECT_EQ(otherHadLock, 1);
    // Gives the other thread time to get through if the wait had returned without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone) << "the lock was not held again after the wait";
    up_mutex_unlock(lock);
    other.join();
    EXPECT_TRUE(otherDone);
    up_mutex_lock(lock);
    // The lock must also be held again after a timeout, as the unlock below relies on it.
    EXPECT_EQ(up_event_wait(e, lock, 20), UP_WAIT_TIMEOUT);
    up_mutex_unlock(lock);
    up_mutex_destroy(lock);
    up_event_destroy(e);
}

TEST(Event, TimeoutHonoursItsLength) {
    up_event* e = up_event_create();
    auto start = Clock::now();
    EXPECT_EQ(up_event_wait(e, nullptr, 120), UP_WAIT_TIMEOUT);
    // Allows 5 ms for rounding, since MsSince drops fractions of a millisecond.
    EXPECT_GE(MsSince(start), 115);
    up_event_destroy(e);
}

TEST(Event, SignalWakesAWaiterOnAnotherThread) {
    up_event* e = up_event_create();
    std::atomic<int> result{99};
    std::thread waiter([&] { result = up_event_wait(e, nullptr, UP_WAIT_FOREVER); });
    // Makes it likely that the waiter is already blocked. If it is not, the signal is kept for its
    // wait, so the test ends either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up_event_signal(e);
    waiter.join();
    EXPECT_EQ(result, UP_WAIT_SIGNALLED);
    up_event_destroy(e);
}

TEST(Mutex, IsRecursive) {
    up_mutex* lock = up_mutex_create();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(up_mutex_lock(lock), 0);
    // A plain mutex would block its own holder here. Each lock needs its own unlock.
    EXPECT_EQ(up_mutex_lock(lock), 0);
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    up_mutex_destroy(lock);
}

// Shared by a test and the thread it starts. It lives on the test's stack, so the test must wait
// for the thread before returning.
struct ThreadProbe {
    up_event* ran;
    std::atomic<int> value{0};
};

TEST(Thread, RunsItsFunctionWithTheArgument) {
    ThreadProbe probe{up_event_create()};
    uint32_t id = up_thread_create(
        [](void* arg) {
            auto* p = static_cast<ThreadProbe*>(arg);
            p->value = 7;
            up_event_signal(p->ran);
        },
        &probe);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(up_event_wait(probe.ran, nullptr, 5000), UP_WAIT_SIGNALLED);
    EXPECT_EQ(probe.value, 7);
    up_event_destroy(probe.ran);
}

TEST(Thread, FailedCreationReturnsZeroAndNeverRuns) {
    ThreadProbe probe{up_event_create()};
    up_test_fail_thread_creates(1);
    uint32_t id =
        up_thread_create([](void* arg) { static_cast<ThreadProbe*>(arg)->value = 1; }, &probe);
    EXPECT_EQ(id, 0u);
    // Time for a thread started by mistake to show itself by changing the value.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.value, 0);
    up_event_destroy(probe.ran);
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tonvela-log-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Just the unique name is needed; the logger is given the path, not this descriptor.
        close(fd);
        path_ = name;
        up_log_set_path(path_.c_str());
    }
    void TearDown() override {
        // Detached before the removal, because logging to a path whose file is gone creates it
        // again.
        up_log_set_path(nullptr);
        std::remove(path_.c_str());
    }
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

TEST_F(LogFile, EventCreationFailureIsTheLoggedLine) {
    up_test_fail_event_creates(1);
    EXPECT_EQ(up_event_create(), nullptr);
    // The 82 stands in the field for up_log_header's second argument, so this text must follow if
    // the logging call in up_event_create passes another number.
    EXPECT_EQ(Contents(), "[up_sys_event.cpp#  82][   up_event_create]Fail to init a event\n");
}

TEST_F(LogFile, HeaderShowsTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* shown;
    };
    // The name is right-aligned in 15 columns and a longer one is not cut. Both slash kinds
    // separate components, and a path ending in one is shown whole. The number gets 4 columns and
    // the function 18.
    const Case cases[] = {
        {"src/port/posix/a.cpp", "          a.cpp"},
        {"C:\\work\\b.cpp", "          b.cpp"},
        {"plain.cpp", "      plain.cpp"},
        {"ends/in/", "       ends/in/"},
        {"a-very-long-file-name.cpp", "a-very-long-file-name.cpp"},
    };
    for (const Case& c : cases) {
        up_log_set_path(path_.c_str());
        // Logging appends, so the file is removed to leave just this case's line in it.
        std::remove(path_.c_str());
        up_log_header(c.path, 7, "fn");
        up_log_warning("m");
        EXPECT_EQ(Contents(), std::string("[") + c.shown + "#   7][                fn]m\n")
            << c.path;
    }
}

TEST_F(LogFile, WarningTextsAndFormatting) {
    const char* nullFormat = nullptr;
    up_log_warning(nullFormat);
    up_log_warning("%d-%s", 5, "x");
    std::string huge(102400, 'a');
    up_log_warning("%s", huge.c_str());  // formatted text is cut at the buffer's end
    std::string hugeFormat(102400, 'b');
    // Unlike an overlong result, an overlong format is not cut: a fixed warning line is written
    // instead. The cut text above keeps 102399 of its 102400 characters, leaving one place for the
    // terminator.
    up_log_warning(hugeFormat.c_str(), 0);
    std::string expected = "(up_log_warning) the text is NULL\n5-x\n" + std::string(102399, 'a') +
                           "\nwarning!!! print buffer size is only 8 KB\n";
    EXPECT_EQ(Contents(), expected);
}

TEST_F(LogFile, AppendsUntilTheSizeCap) {
    struct Case {
        off_t size;
        bool written;
    };
    // The size is checked before writing, not after: at 12204799 the 5 bytes of "tail" and its
    // newline still go in, giving 12204804, while at 12204800 nothing is added.
    for (Case c : {Case{12204799, true}, Case{12204800, false}}) {
        // Sets the length directly, without writing megabytes of text; it also shrinks the file
        // left by the first case.
        ASSERT_EQ(truncate(path_.c_str(), c.size), 0);
        up_log_warning("tail");
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        off_t expected = c.size + (c.written ? 5 : 0);
        EXPECT_EQ(static_cast<off_t>(in.tellg()), expected) << c.size;
    }
}

TEST_F(LogFile, NoPathWritesNothing) {
    up_log_set_path(nullptr);
    up_log_header("x.cpp", 1, "f");
    up_log_warning("nothing");
    EXPECT_EQ(Contents(), "");
}

TEST_F(LogFile, MissingFileIsCreated) {
    std::remove(path_.c_str());
    up_log_warning("new");
    EXPECT_EQ(Contents(), "new\n");
}
}  // namespace
