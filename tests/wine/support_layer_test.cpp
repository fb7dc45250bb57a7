// The support layer on the Windows kernel, where it shows what only Windows has: handles, thread
// priorities, file sharing, the ANSI code page. The shared cases are in tests/contract.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "port/sys.h"
#include "wine_support.h"

namespace {
using wine_test::TempFile;

// Runs the event, thread and log calls against real kernel objects and files, and checks the
// results through the Windows API itself. The thread test passes a probe to a new thread, which
// fills it in and signals; the log tests share a fixture that points the log at a temporary file
// and resets the path afterwards. Waits are bounded, so a lost signal ends as a failed check.
TEST(WinEvent, AFailedWaitIsNeitherSignalNorTimeout) {
    // A value that names no object in the handle table: the wait fails.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
    int r = up_event_wait(reinterpret_cast<up_event*>(bogus), nullptr, 10);
    EXPECT_NE(r, UP_WAIT_SIGNALLED);
    EXPECT_NE(r, UP_WAIT_TIMEOUT);
    EXPECT_NE(r, UP_WAIT_NO_EVENT);
}

struct ThreadProbe {
    up_event* ran = up_event_create();
    std::atomic<DWORD> id{0};
    // Starts at the error value, which is no real priority, so a probe that never ran cannot
    // match.
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<void*> arg{nullptr};
    ~ThreadProbe() { up_event_destroy(ran); }
};

void Probe(void* arg) {
    auto* p = static_cast<ThreadProbe*>(arg);
    p->priority = GetThreadPriority(GetCurrentThread());
    p->id = GetCurrentThreadId();
    p->arg = arg;
    // The signal comes last: the waiter reads the fields once it wakes, and the probe may be gone
    // soon after.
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
    TempFile file_;
};

TEST_F(WinLog, AFileHeldOpenByAnotherLosesTheTextWithoutBlocking) {
    up_log_warning("first");
    // Share mode 0 refuses any other open until the handle closes. OPEN_EXISTING needs the file,
    // which the first warning has created.
    HANDLE holder = CreateFileA(file_.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    up_log_warning("lost");
    // Closed before Contents(), which could not open the file either.
    CloseHandle(holder);
    up_log_warning("after");
    EXPECT_EQ(Contents(), "first\nafter\n");
}

TEST_F(WinLog, ThePathIsInTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "expects code page 1252, have " << GetACP();
    TempFile accented("-caf\xe9.log");  // e-acute in code page 1252
    up_log_set_path(accented.path().c_str());
    up_log_warning("x");
    // The last 5 bytes, the accented letter and ".log", are cut off and added again as UTF-16. The
    // rest is widened byte by byte, which is right for ASCII only.
    std::wstring wide(accented.path().begin(), accented.path().end() - 5);
    wide += L"\u00e9.log";
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}
}  // namespace
