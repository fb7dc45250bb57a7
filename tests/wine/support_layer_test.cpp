// The support layer on the Windows kernel: critical sections, kernel events, threads and the log.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "port/sys.h"
#include "wine_support.h"

namespace {
using wine_test::Clock;
using wine_test::MsSince;
using wine_test::TempFile;

TEST(WinEvent, AutoResetKeepsOneSignalForOneWait) {
    up_event* e = up_event_create();
    ASSERT_NE(e, nullptr);
    up_event_signal(e);
    up_event_signal(e);
    EXPECT_EQ(up_event_wait(e, nullptr, 1000), UP_WAIT_SIGNALLED);
    auto start = Clock::now();
    EXPECT_EQ(up_event_wait(e, nullptr, 120), UP_WAIT_TIMEOUT);
    EXPECT_GE(MsSince(start), 110);
    up_event_destroy(e);
}

TEST(WinEvent, NullHandlesAreSkipped) {
    EXPECT_EQ(up_event_wait(nullptr, nullptr, UP_WAIT_FOREVER), UP_WAIT_NO_EVENT);
    up_mutex* lock = up_mutex_create();
    ASSERT_NE(lock, nullptr);
    // A null event leaves the caller's lock alone: still held once, so one unlock frees it.
    up_mutex_lock(lock);
    EXPECT_EQ(up_event_wait(nullptr, lock, 10), UP_WAIT_NO_EVENT);
    up_mutex_unlock(lock);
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

TEST(WinEvent, AFailedWaitIsNeitherSignalNorTimeout) {
    // A value that names no object in the handle table: the wait fails.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
    int r = up_event_wait(reinterpret_cast<up_event*>(bogus), nullptr, 10);
    EXPECT_NE(r, UP_WAIT_SIGNALLED);
    EXPECT_NE(r, UP_WAIT_TIMEOUT);
    EXPECT_NE(r, UP_WAIT_NO_EVENT);
}

TEST(WinEvent, WaitReleasesTheCallersLockAndTakesItBack) {
    up_event* e = up_event_create();
    up_mutex* lock = up_mutex_create();
    ASSERT_TRUE(e && lock);
    std::atomic<bool> otherHadLock{false};
    std::atomic<bool> waiterReturned{false};
    std::atomic<bool> otherDone{false};
    up_mutex_lock(lock);
    up_mutex_lock(lock);  // recursion: the wait must still let the other thread in
    std::thread other([&] {
        up_mutex_lock(lock);
        otherHadLock = true;
        up_mutex_unlock(lock);
        up_event_signal(e);
        while (!waiterReturned) std::this_thread::yield();
        up_mutex_lock(lock);
        otherDone = true;
        up_mutex_unlock(lock);
    });
    up_mutex_unlock(lock);
    EXPECT_EQ(up_event_wait(e, lock, 5000), UP_WAIT_SIGNALLED);
    waiterReturned = true;
    EXPECT_TRUE(otherHadLock);
    Sleep(50);
    EXPECT_FALSE(otherDone) << "the lock was not held again after the wait";
    up_mutex_unlock(lock);
    other.join();
    EXPECT_TRUE(otherDone);
    up_mutex_destroy(lock);
    up_event_destroy(e);
}

TEST(WinEvent, SignalReleasesExactlyOneOfTwoWaiters) {
    up_event* e = up_event_create();
    std::atomic<int> released{0};
    auto wait = [&] {
        if (up_event_wait(e, nullptr, 600) == UP_WAIT_SIGNALLED) ++released;
    };
    std::thread a(wait), b(wait);
    Sleep(100);
    up_event_signal(e);
    a.join();
    b.join();
    EXPECT_EQ(released, 1);
    up_event_destroy(e);
}

TEST(WinMutex, IsRecursiveAndExcludesOtherThreads) {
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
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    Sleep(50);
    EXPECT_FALSE(taken) << "released after one of two takes";
    EXPECT_EQ(up_mutex_unlock(lock), 0);
    other.join();
    EXPECT_TRUE(taken);
    up_mutex_destroy(lock);
}

struct ThreadProbe {
    up_event* ran = up_event_create();
    std::atomic<DWORD> id{0};
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<void*> arg{nullptr};
    ~ThreadProbe() { up_event_destroy(ran); }
};

void Probe(void* arg) {
    auto* p = static_cast<ThreadProbe*>(arg);
    p->priority = GetThreadPriority(GetCurrentThread());
    p->id = GetCurrentThreadId();
    p->arg = arg;
    up_event_signal(p->ran);
}

TEST(WinThread, RunsItsFunctionAtRaisedPriority) {
    ThreadProbe probe;
    uint32_t id = up_thread_create(Probe, &probe);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(up_event_wait(probe.ran, nullptr, 5000), UP_WAIT_SIGNALLED);
    EXPECT_EQ(probe.arg, &probe);
    EXPECT_EQ(probe.id, id) << "the result is the thread's identifier";
    EXPECT_EQ(probe.priority, THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST(WinThread, FailedCreationReturnsZeroAndNeverRuns) {
    ThreadProbe probe;
    up_test_fail_thread_creates(1);
    EXPECT_EQ(up_thread_create(Probe, &probe), 0u);
    EXPECT_EQ(up_event_wait(probe.ran, nullptr, 100), UP_WAIT_TIMEOUT);
    EXPECT_EQ(up_thread_create(nullptr, &probe), 0u);
}

TEST(WinSleep, WaitsAtLeastItsLength) {
    auto start = Clock::now();
    up_sleep_ms(80);
    EXPECT_GE(MsSince(start), 75);
}

class WinLog : public ::testing::Test {
  protected:
    void SetUp() override { up_log_set_path(file_.path().c_str()); }
    void TearDown() override { up_log_set_path(nullptr); }
    std::string Contents() const {
        std::ifstream in(file_.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Resize(LONGLONG size) const {
        HANDLE h = CreateFileA(file_.path().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER at;
        at.QuadPart = size;
        EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        CloseHandle(h);
    }
    LONGLONG Size() const {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(file_.path().c_str(), GetFileExInfoStandard, &data)) return -1;
        return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    TempFile file_;
};

TEST_F(WinLog, EventCreationFailureIsTheLoggedLine) {
    up_test_fail_event_creates(1);
    EXPECT_EQ(up_event_create(), nullptr);
    EXPECT_EQ(Contents(), "[up_sys_event.cpp#  82][   up_event_create]Fail to init a event\n");
}

TEST_F(WinLog, HeaderShowsTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"C:\\src\\port\\win32\\a.cpp", "          a.cpp"},
        {"src/port/b.cpp", "          b.cpp"},
        {"C:\\mixed/dirs\\c.cpp", "          c.cpp"},
        {"plain.cpp", "      plain.cpp"},
        {"C:\\ends\\", "       C:\\ends\\"},
        {"a-very-long-file-name.cpp", "a-very-long-file-name.cpp"},
    };
    for (const Case& c : cases) {
        DeleteFileA(file_.path().c_str());
        up_log_header(c.path, 1234, "a_function_name_too_long");
        up_log_warning("m");
        EXPECT_EQ(Contents(), std::string("[") + c.shown + "#1234][a_function_name_too_long]m\n")
            << c.path;
    }
}

TEST_F(WinLog, WarningTextsAndLineEnds) {
    const char* nullFormat = nullptr;
    up_log_warning(nullFormat);
    up_log_warning("%d-%s", 5, "x");
    std::string huge(102400, 'a');
    up_log_warning("%s", huge.c_str());
    std::string hugeFormat(102400, 'b');
    up_log_warning(hugeFormat.c_str(), 0);
    // Bare line feeds: the file is written in binary, with no carriage returns added.
    std::string expected = "(up_log_warning) the text is NULL\n5-x\n" + std::string(102399, 'a') +
                           "\nwarning!!! print buffer size is only 8 KB\n";
    EXPECT_EQ(Contents(), expected);
}

TEST_F(WinLog, AppendsUntilTheSizeCap) {
    struct Case {
        LONGLONG size;
        LONGLONG after;
    };
    for (Case c : {Case{0, 5}, Case{12204799, 12204804}, Case{12204800, 12204800},
                   Case{12204801, 12204801}}) {
        Resize(c.size);
        up_log_warning("tail");
        EXPECT_EQ(Size(), c.after) << c.size;
    }
}

TEST_F(WinLog, NoPathWritesNothingAndMissingFileIsCreated) {
    up_log_set_path(nullptr);
    up_log_header("x.cpp", 1, "f");
    up_log_warning("nothing");
    EXPECT_EQ(GetFileAttributesA(file_.path().c_str()), INVALID_FILE_ATTRIBUTES);
    up_log_set_path(file_.path().c_str());
    up_log_warning("new");
    up_log_warning("next");
    EXPECT_EQ(Contents(), "new\nnext\n");
}

TEST_F(WinLog, AFileHeldOpenByAnotherLosesTheTextWithoutBlocking) {
    up_log_warning("first");
    HANDLE holder = CreateFileA(file_.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    up_log_warning("lost");
    CloseHandle(holder);
    up_log_warning("after");
    EXPECT_EQ(Contents(), "first\nafter\n");
}

TEST_F(WinLog, ThePathIsInTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "expects code page 1252, have " << GetACP();
    TempFile accented("-caf\xe9.log");  // e-acute in code page 1252
    up_log_set_path(accented.path().c_str());
    up_log_warning("x");
    std::wstring wide(accented.path().begin(), accented.path().end() - 5);
    wide += L"\u00e9.log";
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}
}  // namespace
