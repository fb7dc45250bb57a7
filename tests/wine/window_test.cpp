// Notifications through real windows: a message-only window, PostMessageA and a message loop.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "core/module.h"
#include "port/window.h"
#include "tonvela.h"
#include "wine_support.h"

namespace {
using wine_test::Clock;
using wine_test::Message;
using wine_test::MessageWindow;
using wine_test::MsSince;

// Sends notifications to real message-only windows, first through the window calls alone and then
// through the module's playback, recording and monitor code. The windows belong to the test's
// thread, which must take the messages itself, whichever thread posted them. The module tests
// share a fixture that puts a counting function in place of the module's poll and uninitialises
// the module at the end. Message numbers are compared as plain values, so a changed constant fails
// here.
TEST(WinWindow, APostedMessageArrivesWithItsParameters) {
    MessageWindow w;
    ASSERT_NE(w.handle(), nullptr);
    EXPECT_TRUE(up_window_exists(w.as_window()));
    EXPECT_TRUE(up_window_post(w.as_window(), MsgVolumeChanged, 65535, 123));
    EXPECT_TRUE(up_window_post(w.as_window(), MsgMuted, 0, 0));
    Message m{};
    ASSERT_TRUE(w.TakeMessage(m, 2000));
    EXPECT_EQ(m.message, 2833u);
    EXPECT_EQ(m.wParam, 65535u);
    EXPECT_EQ(m.lParam, 123);
    ASSERT_TRUE(w.TakeMessage(m, 2000));
    EXPECT_EQ(m.message, 2836u);
    // Both posts have been taken, so a third message would be a duplicate.
    EXPECT_FALSE(w.TakeMessage(m, 50));
}

TEST(WinWindow, APostFromAnotherThreadReachesTheWindowsThread) {
    MessageWindow w;
    void* target = w.as_window();
    // The delay lets the wait below begin before the post, so that it has to wake for it.
    std::thread poster([target] {
        Sleep(50);
        up_window_post(target, MsgStreamFinished, 0, 1);
    });
    Message m{};
    EXPECT_TRUE(w.TakeMessage(m, 5000));
    EXPECT_EQ(m.message, 2834u);
    EXPECT_EQ(m.lParam, 1);
    poster.join();
}

TEST(WinWindow, DestroyedNullAndUnknownWindowsReceiveNothing) {
    MessageWindow w;
    w.Destroy();
    // The old handle value is kept after Destroy(), so a post to a window that once existed can be
    // tried.
    void* dead = w.destroyed();
    void* unknown = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFF0000));
    for (void* target : {dead, unknown, static_cast<void*>(nullptr)}) {
        EXPECT_FALSE(up_window_exists(target));
        EXPECT_FALSE(up_window_post(target, MsgMuted, 0, 0));
    }
    Message m{};
    EXPECT_FALSE(w.TakeMessage(m, 100));
}

// Atomic because the monitor may poll while the test's thread reads the count.
std::atomic<int> g_polls{0};
void CountingPoll(ModuleContext&) {
    ++g_polls;
}

class WinModule : public ::testing::Test {
  protected:
    void SetUp() override {
        g_polls = 0;
        // The old poll is kept for TearDown, since the pointer is global and would otherwise stay
        // changed for later tests.
        previousPoll_ = g_modulePoll.exchange(&CountingPoll);
    }
    void TearDown() override {
        // Uninitialises before the old poll returns, so the module does not go back to it while
        // still running. This also covers a test that stopped at a failed assertion.
        UninitPhoneAudModule();
        g_modulePoll = previousPoll_;
    }
    ModulePollFn previousPoll_ = nullptr;
};

TEST_F(WinModule, StreamEndsArriveAtTheRightWindow) {
    struct Case {
        const char* name;
        bool playback;
        int stop;
        bool destroyFirst;
        bool expected;
    };
    // The host's stop silences playback but not recording: stop 1 gives no message in the second
    // row and one in the fifth. A destroyed target gets nothing in either case.
    const Case cases[] = {
        {"playback ended by itself", true, 0, false, true},
        {"playback stopped by the host", true, 1, false, false},
        {"playback window gone", true, 0, true, false},
        {"recording ended", false, 0, false, true},
        {"recording stopped by the host", false, 1, false, true},
        {"module window gone", false, 0, true, false},
    };
    for (const Case& c : cases) {
        MessageWindow moduleWindow, playbackWindow;
        ASSERT_EQ(InitPhoneAudModule(moduleWindow.as_window()), 1);
        ModuleRef ctx = ModuleAcquire();
        ASSERT_TRUE(ctx);
        // Set by hand, because Init takes only the module window.
        ctx->playbackWindow = playbackWindow.as_window();
        MessageWindow& target = c.playback ? playbackWindow : moduleWindow;
        MessageWindow& other = c.playback ? moduleWindow : playbackWindow;
        if (c.destroyFirst) target.Destroy();
        // Only its address matters: it serves as the stream's identity.
        int stream;
        if (c.playback) {
            // Progress makes the stream the active one, so the null checked after the end event
            // shows a real change.
            OnPlaybackEvent(&stream, PlayerEventProgress, 0);
            EXPECT_EQ(ctx->activeStream, &stream) << c.name;
            OnPlaybackEvent(&stream, PlayerEventEnd, c.stop);
            // The window is dropped at the end of playback even when no message is due.
            EXPECT_EQ(ctx->playbackWindow, nullptr) << c.name;
        } else {
            OnRecordingEvent(&stream, RecorderEventProgress, 0);
            EXPECT_EQ(ctx->activeStream, &stream) << c.name;
            OnRecordingEvent(&stream, RecorderEventEnd, c.stop);
        }
        EXPECT_EQ(ctx->activeStream, nullptr) << c.name;
        Message m{};
        bool got = target.TakeMessage(m, 200);
        EXPECT_EQ(got, c.expected) << c.name;
        if (got) {
            EXPECT_EQ(m.message, 2834u) << c.name;
            EXPECT_EQ(m.wParam, 0u) << c.name;
            EXPECT_EQ(m.lParam, 1) << c.name;
        }
        // The end must not reach the wrong window either; the short wait is enough because the
        // target's wait has already passed.
        EXPECT_FALSE(other.TakeMessage(m, 20)) << c.name;
        UninitPhoneAudModule();
    }
}

TEST_F(WinModule, HandsetNameThroughTheAnsiCodePage) {
    struct Case {
        const wchar_t* name;
        int result;
    };
    // The name must match exactly: another case, a space at either end, a missing letter or an
    // accented last letter all give -17.
    const Case cases[] = {
        {L"QUIVEK USB PHONE", 0},
        {L"quivek usb phone", -17},
        {L"QUIVEK USB PHONE ", -17},
        {L"QUIVEK USB PHON", -17},
        {L" QUIVEK USB PHONE", -17},
        {L"QUIVEK USB PHON\u00c9", -17},
        {nullptr, -17},
    };
    for (const Case& c : cases) {
        // Needed in each pass, since a rejected name uninitialises the module and the end of the
        // pass does so too.
        ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
        EXPECT_EQ(PhoneSetDeviceProp(c.name), c.result) << (c.name ? "" : "null");
        ModuleRef ctx = ModuleAcquire();
        if (c.result == 0) {
            ASSERT_TRUE(ctx);
            EXPECT_EQ(ctx->monitorRunning, 1);
        } else {
            EXPECT_FALSE(ctx) << "a rejected name uninitialises the module";
        }
        UninitPhoneAudModule();
    }
}

TEST_F(WinModule, TheMonitorPollsWhenIdleAndAcknowledgesChanges) {
    ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
    ASSERT_EQ(PhoneSetDeviceProp(L"QUIVEK USB PHONE"), 0);
    // This reference keeps the context readable after the module is uninitialised, which the last
    // check relies on.
    ModuleRef ctx = ModuleAcquire();
    ASSERT_TRUE(ctx);
    auto start = Clock::now();
    while (g_polls == 0 && MsSince(start) < 5000) Sleep(20);
    EXPECT_GE(g_polls, 1) << "no idle poll within 5 s";
    start = Clock::now();
    ModuleSetMode(*ctx, ModePlaying);
    EXPECT_LT(MsSince(start), 3000) << "the mode change was not acknowledged";
    // Read only after the mode change has returned, so an earlier idle poll is already in the
    // count.
    int polls = g_polls;
    Sleep(1300);
    EXPECT_EQ(g_polls, polls) << "polled outside idle";
    // Shutting down is timed as well: it must end the monitor within 3 s, not merely ask it to
    // stop.
    start = Clock::now();
    UninitPhoneAudModule();
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(ctx->monitorRunning, 0);
}
}  // namespace
