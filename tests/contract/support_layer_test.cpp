// Locks, events, threads, sleep and the diagnostics log: what every platform's support layer
// does alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "port/sys.h"

namespace {
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Drops the fraction of a millisecond: 119.9 ms counts as 119. The lower bounds below therefore
// sit a little under the time asked for, such as 110 for a wait of 120.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first wait uses up the one kept signal, so the second must run its full 120 ms. The third
// shows that a timeout does not bring a signal back.
TEST(Event, AutoResetKeepsOneSignalForOneWait) {
    up_event* e = up_event_create();
    ASSERT_NE(e, nullptr);
    up_event_signal(e);
    up_event_signal(e);  // auto-reset: two signals release one wait
    EXPECT_EQ(up_event_wait(e, nullptr, 1000), UP_WAIT_SIGNALLED);
    auto start = Clock::now();
    EXPECT_EQ(up_event_wait(e, nullptr, 120), UP_WAIT_TIMEOUT);
    EXPECT_GE(MsSince(start), 110);
    EXPECT_EQ(up_event_wait(e, nullptr, 30), UP_WAIT_TIMEOUT);
    up_event_destroy(e);
}

TEST(Event, NullHandlesAreSkipped) {
    // With UP_WAIT_FOREVER, a wait that blocked on a null event would hang here instead of
    // failing.
    EXPECT_EQ(up_event_wait(nullptr, nullptr, UP_WAIT_FOREVER), UP_WAIT_NO_EVENT);
    up_mutex* lock = up_mutex_create();
    ASSERT_NE(lock, nullptr);
    // A null event leaves the caller's lock alone: still held once, so one unlock frees it.
    up_mutex_lock(lock);
    EXPECT_EQ(up_event_wait(nullptr, lock, 10), UP_WAIT_NO_EVENT);
    up_mutex_unlock(lock);
    // The mutex is recursive, so its owner could take it again even while holding it. Only another
    // thread can show that it is free.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        up_mutex_lock(lock);
        taken = true;
        up_mutex_unlock(lock);
    });
    other.join();
    EXPECT_TRUE(taken);
    up_mutex_destroy(lock);
    EXPECT_EQ(up_mutex_lock(nullptr), -1);
    EXPECT_EQ(up_mutex_unlock(nullptr), -1);
    up_event_signal(nullptr);
    up_event_destroy(nullptr);
    up_mutex_destroy(nullptr);
}

// The main thread holds the lock, so the other thread gets in only once the wait has let go. It
// then signals, and the wait must take the lock back before it returns.
TEST(Event, WaitReleasesTheCallersLockAndTakesItBack) {
    struct Case {
        const char* name;
        int takes;  // how often the waiter has taken the lock before it waits
    };
    // Both cases reach the wait with the lock held once: two takes less the single unlock of the
    // second loop leave one.
    for (Case c : {Case{"taken once", 1}, Case{"taken twice, released once", 2}}) {
        SCOPED_TRACE(c.name);
        up_event* e = up_event_create();
        up_mutex* lock = up_mutex_create();
        ASSERT_TRUE(e && lock);
        std::atomic<bool> otherHadLock{false};
        std::atomic<bool> waiterReturned{false};
        std::atomic<bool> otherDone{false};
        for (int i = 0; i < c.takes; ++i) up_mutex_lock(lock);
        std::thread other([&] {
            up_mutex_lock(lock);  // possible only while the waiter has released it
            otherHadLock = true;
            up_mutex_unlock(lock);
            // Sent after the unlock, so the woken waiter can take the lock back at once.
            up_event_signal(e);
            while (!waiterReturned) std::this_thread::yield();
            up_mutex_lock(lock);  // blocks while the waiter holds the lock again
            otherDone = true;
            up_mutex_unlock(lock);
        });
        for (int i = 1; i < c.takes; ++i) up_mutex_unlock(lock);
        EXPECT_EQ(up_event_wait(e, lock, 5000), UP_WAIT_SIGNALLED);
        // Lets the other thread go for its second take only now. Without this flag it could slip
        // in between its signal and the waiter's retake, and set otherDone although the wait had
        // behaved.
        waiterReturned = true;
        EXPECT_TRUE(otherHadLock);
        // Gives the other thread time to reach its second lock call. If it is slower than 50 ms,
        // the next check still passes but proves less.
        SleepMs(50);
        EXPECT_FALSE(otherDone) << "the lock was not held again after the wait";
        up_mutex_unlock(lock);
        other.join();
        EXPECT_TRUE(otherDone);
        // The same rule on the timeout path: the lock goes in held once and comes back held once,
        // so one unlock pairs with this take.
        up_mutex_lock(lock);
        EXPECT_EQ(up_event_wait(e, lock, 20), UP_WAIT_TIMEOUT);
        up_mutex_unlock(lock);
        up_mutex_destroy(lock);
        up_event_destroy(e);
    }
}

TEST(Event, TimeoutHonoursItsLength) {
    up_event* e = up_event_create();
    auto start = Clock::now();
    EXPECT_EQ(up_event_wait(e, nullptr, 120), UP_WAIT_TIMEOUT);
    // Only a lower bound is checked, so a busy machine that wakes late does not fail the test.
    EXPECT_GE(MsSince(start), 115);
    up_event_destroy(e);
}

TEST(Event, SignalWakesAWaiterOnAnotherThread) {
    up_event* e = up_event_create();
    std::atomic<int> result{99};
    // Waits without a limit, so a lost signal shows as a hang in the join below.
    std::thread waiter([&] { result = up_event_wait(e, nullptr, UP_WAIT_FOREVER); });
    // Makes it likely that the waiter is already blocked. If the signal still comes first, the
    // event keeps it and the result is the same.
    SleepMs(20);
    up_event_signal(e);
    waiter.join();
    EXPECT_EQ(result, UP_WAIT_SIGNALLED);
    up_event_destroy(e);
}

// Both threads wait up to 600 ms and the signal comes after about 100. One wait takes it and the
// other has to run out, so the count stays at 1.
TEST(Event, SignalReleasesExactlyOneOfTwoWaiters) {
    up_event* e = up_event_create();
    std::atomic<int> released{0};
    auto wait = [&] {
        if (up_event_wait(e, nullptr, 600) == UP_WAIT_SIGNALLED) ++released;
    };
    std::thread a(wait), b(wait);
    SleepMs(100);
    up_event_signal(e);
    a.join();
    b.join();
    EXPECT_EQ(released, 1);
    up_event_destroy(e);
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
    up_mutex* lock = up_mutex_create();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(up_mutex_lock(lock), 0);
    EXPECT_EQ(up_mutex_lock(lock), 0);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        up_mutex_lock(lock);
        taken = true;
        up_mutex_unlock(lock);
    });
    // Two takes need two unlocks: after this one the lock is still held once, and the other thread
    // must stay blocked.
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    SleepMs(50);
    EXPECT_FALSE(taken) << "released after one of two takes";
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    other.join();
    EXPECT_TRUE(taken);
    up_mutex_destroy(lock);
}

// Shared by a test and the thread it starts, hence the atomic fields. The destructor destroys the
// event, so the probe has to outlive the thread's use of it.
struct ThreadProbe {
    up_event* ran = up_event_create();
    std::atomic<int> value{0};
    std::atomic<void*> arg{nullptr};
    ~ThreadProbe() { up_event_destroy(ran); }
};

// Stores both values before it signals, so a test that has waited on the event can read them.
void Probe(void* arg) {
    auto* p = static_cast<ThreadProbe*>(arg);
    p->value = 7;
    p->arg = arg;
    up_event_signal(p->ran);
}

TEST(Thread, RunsItsFunctionWithTheArgument) {
    ThreadProbe probe;
    uint32_t id = up_thread_create(Probe, &probe);
    EXPECT_NE(id, 0u);
    // This start gives no handle to join, so the event is the only sign that the function ran.
    ASSERT_EQ(up_event_wait(probe.ran, nullptr, 5000), UP_WAIT_SIGNALLED);
    EXPECT_EQ(probe.value, 7);
    EXPECT_EQ(probe.arg, &probe);
}

TEST(Thread, FailedCreationReturnsZeroAndNeverRuns) {
    ThreadProbe probe;
    up_test_fail_thread_creates(1);
    EXPECT_EQ(up_thread_create(Probe, &probe), 0u);
    // Nothing should ever signal, so the timeout is the expected result; the 100 ms give a thread
    // started by mistake the chance to show itself.
    EXPECT_EQ(up_event_wait(probe.ran, nullptr, 100), UP_WAIT_TIMEOUT);
    EXPECT_EQ(probe.value, 0);
    EXPECT_EQ(up_thread_create(nullptr, &probe), 0u);
}

// Takes a ThreadProbe pointer where Probe takes void*, so the table below can also start a
// function with a typed argument.
void TypedProbe(ThreadProbe* p) {
    Probe(p);
}

// The three ways to start a joinable thread.
struct StartCase {
    const char* name;
    up_thread* (*start)(ThreadProbe& probe, uint32_t* id);
};

// The lambdas capture nothing, which lets them convert to plain function pointers. The callable's
// inner body refers to the caller's probe, which must live until the join.
const StartCase kStarts[] = {
    {"callable",
     [](ThreadProbe& p, uint32_t* id) { return up_thread_start([&p] { Probe(&p); }, id); }},
    {"typed function",
     [](ThreadProbe& p, uint32_t* id) { return up_thread_start(TypedProbe, &p, id); }},
    {"untyped function",
     [](ThreadProbe& p, uint32_t* id) {
         // The cast gives the argument exactly the type Probe takes.
         return up_thread_start(Probe, static_cast<void*>(&p), id);
     }},
};

TEST(Thread, JoinableStartRunsItsBodyWithTheArgument) {
    for (const StartCase& c : kStarts) {
        SCOPED_TRACE(c.name);
        // The count is compared with its value before the start, so handles held elsewhere do not
        // upset the check.
        const int handles = up_test_thread_handles();
        ThreadProbe probe;
        uint32_t id = 0;
        up_thread* thread = c.start(probe, &id);
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(up_thread_join(thread, 5000), 0);
        EXPECT_EQ(probe.value, 7);
        EXPECT_EQ(probe.arg, &probe);
        EXPECT_EQ(up_test_thread_handles(), handles) << "a joined handle is still held";
    }
}

// The weak pointer expires only when the last copy of the token is destroyed. The join must
// therefore wait for the body object to be destroyed, not just for its code to finish.
TEST(Thread, TheBodyIsGoneOnceTheJoinReturns) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    up_thread* thread = up_thread_start([token] { SleepMs(50); }, nullptr);
    token.reset();  // the body's copy is the last
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(up_thread_join(thread, 5000), 0);
    EXPECT_TRUE(watch.expired()) << "what the body holds outlived the join";
}

// The thread blocks on the event, so the first join has to time out. The handle still counts as
// held after that and goes only with the second join, which succeeds.
TEST(Thread, JoinThatTimesOutKeepsTheHandle) {
    const int handles = up_test_thread_handles();
    up_event* go = up_event_create();
    ASSERT_NE(go, nullptr);
    // The 10 second limit ends the thread even if the test stops before it signals.
    up_thread* thread = up_thread_start([go] { up_event_wait(go, nullptr, 10000); }, nullptr);
    ASSERT_NE(thread, nullptr);
    auto start = Clock::now();
    EXPECT_EQ(up_thread_join(thread, 100), UP_WAIT_TIMEOUT);
    EXPECT_GE(MsSince(start), 90);
    EXPECT_EQ(up_test_thread_handles(), handles + 1);
    up_event_signal(go);
    EXPECT_EQ(up_thread_join(thread, 5000), 0) << "the handle is good for a second join";
    EXPECT_EQ(up_test_thread_handles(), handles);
    up_event_destroy(go);
}

// The thread is still blocked when the count is read, so the drop comes from the detach and not
// from the thread ending. Afterwards only the probe's event can tell that the body ran.
TEST(Thread, DetachedThreadRunsOnWithoutItsHandle) {
    const int handles = up_test_thread_handles();
    up_event* go = up_event_create();
    ThreadProbe probe;
    up_thread* thread = up_thread_start(
        [go, &probe] {
            up_event_wait(go, nullptr, 10000);
            Probe(&probe);
        },
        nullptr);
    ASSERT_NE(thread, nullptr);
    up_thread_detach(thread);
    EXPECT_EQ(up_test_thread_handles(), handles);
    up_event_signal(go);
    ASSERT_EQ(up_event_wait(probe.ran, nullptr, 5000), UP_WAIT_SIGNALLED);
    EXPECT_EQ(probe.value, 7);
    up_event_destroy(go);
}

TEST(Thread, RefusedStartDropsTheBodyUnrun) {
    const int handles = up_test_thread_handles();
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    up_test_fail_thread_creates(1);
    EXPECT_EQ(up_thread_start([token, &ran] { ran = true; }, nullptr), nullptr);
    // One owner left means that the body, with its copy of the token, was destroyed by the refused
    // call.
    EXPECT_EQ(token.use_count(), 1) << "the refused body was kept";
    // The casts give the null function and argument their types, so the call picks the typed form.
    EXPECT_EQ(up_thread_start(static_cast<void (*)(ThreadProbe*)>(nullptr),
                              static_cast<ThreadProbe*>(nullptr), nullptr),
              nullptr);
    EXPECT_EQ(up_thread_start_body(nullptr, nullptr), nullptr);
    EXPECT_EQ(up_test_thread_handles(), handles);
    SleepMs(50);
    EXPECT_FALSE(ran);
}

// An exception that leaves a plain std::thread function ends the process. Here the join reports 0
// as for a normal end, and the token count shows that the body was still destroyed.
TEST(Thread, AnExceptionEndsTheBodyNotTheProcess) {
    auto token = std::make_shared<int>(0);
    std::atomic<bool> reached{false};
    up_thread* thread = up_thread_start(
        [token, &reached] {
            reached = true;
            throw std::runtime_error("body");
        },
        nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(up_thread_join(thread, 5000), 0);
    EXPECT_TRUE(reached);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Sleep, WaitsAtLeastItsLength) {
    auto start = Clock::now();
    up_sleep_ms(80);
    EXPECT_GE(MsSince(start), 75);
}

// A log file path in the temporary folder; the file itself is not made.
class LogFile : public ::testing::Test {
  protected:
    // The random number keeps runs apart. The path is a member, so the pointer handed to the log
    // stays valid for the whole test.
    void SetUp() override {
        std::random_device random;
        path_ = (fs::temp_directory_path() / ("tonvela-log-" + std::to_string(random()) + ".log"))
                    .string();
        up_log_set_path(path_.c_str());
    }
    // The log lets go of the path before the file is removed. The error code overload keeps a
    // failed removal from throwing.
    void TearDown() override {
        up_log_set_path(nullptr);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // Reads the bytes unchanged. A missing file gives an empty string, which NoPathWritesNothing
    // relies on.
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Remove() const {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    bool Exists() const { return fs::exists(path_); }
    std::string path_;
};

TEST_F(LogFile, EventCreationFailureIsTheLoggedLine) {
    up_test_fail_event_creates(1);
    EXPECT_EQ(up_event_create(), nullptr);
    // The line number 82 is part of the expected text, so moving the logging call in
    // up_sys_event.cpp means changing it here.
    EXPECT_EQ(Contents(), "[up_sys_event.cpp#  82][   up_event_create]Fail to init a event\n");
}

// Short file names are padded on the left to 15 characters and longer ones shown whole: "b.cpp"
// gets ten spaces. Both kinds of slash separate on every platform, and a path that ends in one is
// shown in full.
TEST_F(LogFile, HeaderShowsTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"src/port/posix/a.cpp", "          a.cpp"},
        {"C:\\src\\port\\win32\\a.cpp", "          a.cpp"},
        {"C:\\work\\b.cpp", "          b.cpp"},
        {"src/port/b.cpp", "          b.cpp"},
        {"C:\\mixed/dirs\\c.cpp", "          c.cpp"},
        {"plain.cpp", "      plain.cpp"},
        {"ends/in/", "       ends/in/"},
        {"C:\\ends\\", "       C:\\ends\\"},
        {"a-very-long-file-name.cpp", "a-very-long-file-name.cpp"},
    };
    struct Where {
        int line;
        const char* function;
        const char* shown;  // what follows the path
    };
    // The line number is padded to 4 characters and the function name to 18, so "fn" gets 16
    // spaces.
    const Where wheres[] = {
        {7, "fn", "#   7][                fn]"},
        {1234, "a_function_name_too_long", "#1234][a_function_name_too_long]"},
    };
    for (const Case& c : cases) {
        for (const Where& w : wheres) {
            Remove();
            // The header ends without a line feed, so the warning's text joins it on one line.
            up_log_header(c.path, w.line, w.function);
            up_log_warning("m");
            EXPECT_EQ(Contents(), std::string("[") + c.shown + w.shown + "m\n") << c.path;
        }
    }
}

TEST_F(LogFile, WarningTextsAndFormatting) {
    const char* nullFormat = nullptr;
    up_log_warning(nullFormat);
    up_log_warning("%d-%s", 5, "x");
    std::string huge(102400, 'a');
    up_log_warning("%s", huge.c_str());  // formatted text is cut at the buffer's end
    std::string hugeFormat(102400, 'b');
    // Here the format itself is too long. It is not cut like the text above, which kept 102399 of
    // its 102400 characters, but replaced by a fixed message.
    up_log_warning(hugeFormat.c_str(), 0);
    // Bare line feeds: the file is written in binary, with no carriage returns added.
    std::string expected = "(up_log_warning) the text is NULL\n5-x\n" + std::string(102399, 'a') +
                           "\nwarning!!! print buffer size is only 8 KB\n";
    EXPECT_EQ(Contents(), expected);
}

// The size is checked before the write, not after: at 12204799 bytes the 5 bytes of "tail" and its
// line feed still go in and pass the cap, while at 12204800 nothing is added.
TEST_F(LogFile, AppendsUntilTheSizeCap) {
    struct Case {
        uintmax_t size;
        uintmax_t after;
    };
    for (Case c : {Case{0, 5}, Case{12204799, 12204804}, Case{12204800, 12204800},
                   Case{12204801, 12204801}}) {
        { std::ofstream make(path_, std::ios::binary | std::ios::app); }
        // Resizing needs an existing file, which the block above makes and closes.
        fs::resize_file(path_, c.size);
        up_log_warning("tail");
        EXPECT_EQ(fs::file_size(path_), c.after) << c.size;
    }
}

// The fixture's path is still known here, so the checks show that nothing went to the path set
// before.
TEST_F(LogFile, NoPathWritesNothing) {
    up_log_set_path(nullptr);
    up_log_header("x.cpp", 1, "f");
    up_log_warning("nothing");
    EXPECT_FALSE(Exists());
    EXPECT_EQ(Contents(), "");
}

TEST_F(LogFile, MissingFileIsCreated) {
    Remove();
    up_log_warning("new");
    EXPECT_EQ(Contents(), "new\n");
    up_log_warning("next");
    EXPECT_EQ(Contents(), "new\nnext\n");
}
}  // namespace
