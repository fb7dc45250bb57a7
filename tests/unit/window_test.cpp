#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "port/window.h"
#include "tonvela.h"

namespace {
bool Readable(int fd) {
    // The zero timeout makes poll report the present state without waiting.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(HostWindow, PostedMessagesArriveInOrderAndTheFdTracksThem) {
    TvWindow w = TvWindowCreate();
    ASSERT_NE(w, nullptr);
    int fd = TvWindowEventFd(w);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(up_window_exists(w));
    EXPECT_FALSE(Readable(fd));
    EXPECT_TRUE(up_window_post(w, MsgVolumeChanged, 65535, 123));
    EXPECT_TRUE(up_window_post(w, MsgStreamFinished, 0, 1));
    EXPECT_TRUE(Readable(fd));
    TvMessage m{};
    ASSERT_EQ(TvWindowGetMessage(w, 0, &m), 1);
    EXPECT_EQ(m.message, 2833u);
    EXPECT_EQ(m.wParam, 65535u);
    EXPECT_EQ(m.lParam, 123);
    EXPECT_TRUE(Readable(fd));
    ASSERT_EQ(TvWindowGetMessage(w, 0, &m), 1);
    EXPECT_EQ(m.message, 2834u);
    EXPECT_EQ(m.lParam, 1);
    EXPECT_FALSE(Readable(fd));
    // The queue is empty but the window is alive, so the wait must end with 0, not -1.
    EXPECT_EQ(TvWindowGetMessage(w, 30, &m), 0);
    TvWindowDestroy(w);
}

// A wait with a time-out and one without (the host's usual loop) alike.
TEST(HostWindow, AMessageFromAnotherThreadWakesAWaitingHost) {
    for (int timeoutMs : {5000, -1}) {
        SCOPED_TRACE(timeoutMs);
        TvWindow w = TvWindowCreate();
        std::thread poster([w] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            up_window_post(w, MsgMuted, 0, 0);
        });
        TvMessage m{};
        EXPECT_EQ(TvWindowGetMessage(w, timeoutMs, &m), 1);
        EXPECT_EQ(m.message, 2836u);
        poster.join();
        TvWindowDestroy(w);
    }
}

TEST(HostWindow, DeadAndUnknownHandlesReceiveNothing) {
    TvWindow w = TvWindowCreate();
    up_window_post(w, MsgMuted, 0, 0);
    TvWindowDestroy(w);
    // This value did not come from TvWindowCreate, so it must be looked up and refused, not
    // dereferenced.
    TvWindow never = reinterpret_cast<TvWindow>(uintptr_t{0x1234});
    for (TvWindow dead : {w, never, static_cast<TvWindow>(nullptr)}) {
        EXPECT_FALSE(up_window_exists(dead));
        EXPECT_FALSE(up_window_post(dead, MsgMuted, 0, 0));
        TvMessage m{};
        EXPECT_EQ(TvWindowGetMessage(dead, 0, &m), -1);
        EXPECT_EQ(TvWindowEventFd(dead), -1);
        TvWindowDestroy(dead);
    }
    TvWindow fresh = TvWindowCreate();
    EXPECT_NE(fresh, w) << "handles must not be reused";
    TvWindowDestroy(fresh);
}

TEST(HostWindow, DestroyEndsAWaitOnAnotherThread) {
    for (int timeoutMs : {5000, -1}) {
        SCOPED_TRACE(timeoutMs);
        TvWindow w = TvWindowCreate();
        std::thread destroyer([w] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            TvWindowDestroy(w);
        });
        TvMessage m{};
        EXPECT_EQ(TvWindowGetMessage(w, timeoutMs, &m), -1);
        destroyer.join();
    }
}
}  // namespace
