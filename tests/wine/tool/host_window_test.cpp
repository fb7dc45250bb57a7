// tonvela.exe's Windows pieces without the library: the notification window and the wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "cli.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ToolWindow, IsMessageOnly) {
    cli::HostWindow window;
    ASSERT_TRUE(window.Create());
    HWND hwnd = static_cast<HWND>(window.handle());
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, "TonvelaToolWindow", nullptr), hwnd);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // A second window in the same process: the class is registered once.
    cli::HostWindow other;
    EXPECT_TRUE(other.Create());
}

// The library posts from its own threads; the wait must wake for that, not run out its time.
TEST(ToolWindow, APostFromAnotherThreadWakesTheWaitAndArrivesWhole) {
    cli::HostWindow window;
    ASSERT_TRUE(window.Create());
    HWND hwnd = static_cast<HWND>(window.handle());
    std::thread poster([hwnd] {
        Sleep(200);
        PostMessageA(hwnd, MsgVolumeChanged, 39321, 65535);
        PostMessageA(hwnd, MsgStreamFinished, 0, 1);
    });
    const Clock::time_point start = Clock::now();
    cli::Ready ready = cli::WaitEvents(&window, nullptr, 10000);
    const long long waited = MsSince(start);
    poster.join();
    EXPECT_TRUE(ready.window);
    EXPECT_LT(waited, 5000) << "the wait ran to its end";
    cli::Message m;
    ASSERT_TRUE(window.Take(&m));
    EXPECT_EQ(m.message, static_cast<unsigned>(MsgVolumeChanged));
    EXPECT_EQ(m.wParam, 39321u);
    EXPECT_EQ(m.lParam, 65535);
    // The second may have come with the first or just after it.
    for (int i = 0; i < 50 && !window.Take(&m); ++i) cli::WaitEvents(&window, nullptr, 100);
    EXPECT_EQ(m.message, static_cast<unsigned>(MsgStreamFinished));
    EXPECT_EQ(m.lParam, 1);
    EXPECT_FALSE(window.Take(&m));
}

// Messages already moved off the thread's queue must not leave the next wait asleep.
TEST(ToolWindow, AWaitingMessageEndsTheWaitAtOnce) {
    cli::HostWindow window;
    ASSERT_TRUE(window.Create());
    PostMessageA(static_cast<HWND>(window.handle()), MsgMuted, 0, 0);
    PostMessageA(static_cast<HWND>(window.handle()), MsgMuted, 0, 0);
    ASSERT_TRUE(cli::WaitEvents(&window, nullptr, 10000).window);
    cli::Message m;
    ASSERT_TRUE(window.Take(&m));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(cli::WaitEvents(&window, nullptr, 10000).window);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_TRUE(window.Take(&m));
    EXPECT_EQ(m.message, static_cast<unsigned>(MsgMuted));
}

TEST(ToolWindow, WithoutEventsTheWaitTimesOut) {
    cli::HostWindow window;
    ASSERT_TRUE(window.Create());
    cli::Ready ready = cli::WaitEvents(&window, nullptr, 150);
    EXPECT_FALSE(ready.window);
    EXPECT_FALSE(ready.signal);
    EXPECT_FALSE(ready.keys);
}

// Messages of the system, and those for other windows, are not the library's.
TEST(ToolWindow, OnlyTheLibrarysMessagesToItsWindowAreKept) {
    cli::HostWindow window, other;
    ASSERT_TRUE(window.Create());
    ASSERT_TRUE(other.Create());
    PostMessageA(static_cast<HWND>(window.handle()), WM_NULL, 0, 0);
    PostMessageA(static_cast<HWND>(other.handle()), MsgMuted, 0, 0);
    PostThreadMessageA(GetCurrentThreadId(), MsgStreamFinished, 0, 1);
    cli::Message m;
    EXPECT_FALSE(window.Take(&m));
}

}  // namespace
