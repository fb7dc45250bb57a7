// PhoneStopPlay waits on a player that its own thread frees as the playback ends. Stopping many
// short playbacks at moments spread over their whole life, while another host thread keeps using
// the handle, must never touch freed memory (run under ASan and TSan) and never hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/module.h"
#include "playback/sound_player.h"
#include "reader_fixtures.h"
#include "support/module_fixture.h"
#include "tonvela.h"

namespace {
using Clock = std::chrono::steady_clock;

class PlayerStopRace : public tvtest::ModuleFixture {
  protected:
    PlayerStopRace() : ModuleFixture(kNoModuleWindow) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleFixture::SetUp());
        std::string path = fixtures::Tone("blip.wav", "pcm_s16le", 8000, 1, 0.05);
        ASSERT_TRUE(fixtures::Exists(path));
        path_ = std::u16string(path.begin(), path.end());
    }
    int32_t Mode() { return ModuleAcquire()->mode; }
    // Waits (bounded) until the module has left playing; false on a time-out.
    bool WaitIdle() {
        auto limit = Clock::now() + std::chrono::seconds(20);
        while (Mode() == ModePlaying) {
            if (Clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Drain() {
        TvMessage m;
        while (TvWindowGetMessage(window, 0, &m) == 1) {
        }
    }
    std::u16string path_;
};

TEST_F(PlayerStopRace, StopsRightAsPlaybacksEnd) {
    // How long one playback lives, from its start to the module's return to idle.
    auto lifetime = std::chrono::nanoseconds::zero();
    for (int i = 0; i < 2; ++i) {
        int error = 99;
        TvPlayer* p = PhoneOpenSoundFile(path_.c_str(), 0, &error, window);
        ASSERT_NE(p, nullptr);
        auto start = Clock::now();
        ASSERT_NE(PhonePlaySoundFile(p), 0);
        ASSERT_TRUE(WaitIdle()) << "a playback did not end by itself";
        lifetime = std::max(lifetime, Clock::now() - start);
    }
    Drain();

    std::atomic<TvPlayer*> handle{nullptr};
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done) {
            TvPlayer* h = handle;
            int64_t v;
            GetCurPos(h, &v);
            GetDuration(h, &v);
            PausePlay(h);
            ResumePlay(h);
            std::this_thread::yield();
        }
    });

    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        int error = 99;
        TvPlayer* p = PhoneOpenSoundFile(path_.c_str(), 0, &error, window);
        ASSERT_NE(p, nullptr) << "round " << i << " error " << error;
        ASSERT_NE(PhonePlaySoundFile(p), 0);
        handle = p;
        // Mostly around the natural end, a few at once; two stoppers in three are slow to look
        // again after their wait, so the thread has gone on to free its side of the record.
        g_playerStopperDelayMs = i % 3 ? 60 : 0;
        double share = i % 8 == 0 ? 0.0 : 0.5 + 0.6 * i / kRounds;
        std::this_thread::sleep_for(lifetime * share);
        auto start = Clock::now();
        PhoneStopPlay(p);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "round " << i;
        EXPECT_EQ(Mode(), ModeIdle) << "round " << i;
        handle = nullptr;
        Drain();
    }
    g_playerStopperDelayMs = 0;
    done = true;
    host.join();
}

TEST_F(PlayerStopRace, StopAndEndNoticeHoldWhenTheNextPlaybackOpensAtOnce) {
    // A host thread opens the next file the moment the module is idle again. The stop of the
    // first playback returns all the same (it waits for its own player, not for the mode), and
    // the end of the next playback reaches the next playback's window (the first one's end must
    // not clear it).
    for (int round = 0; round < 12; ++round) {
        TvWindow next = TvWindowCreate();
        int error = 99;
        TvPlayer* first = PhoneOpenSoundFile(path_.c_str(), 0, &error, window);
        ASSERT_NE(first, nullptr) << "round " << round << " error " << error;
        ASSERT_NE(PhonePlaySoundFile(first), 0);
        std::atomic<TvPlayer*> second{nullptr};
        std::thread opener([&] {
            auto limit = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < limit) {
                int e = 0;
                if (TvPlayer* q = PhoneOpenSoundFile(path_.c_str(), 0, &e, next)) {
                    second = q;
                    return;
                }
                std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
        auto stopped = std::async(std::launch::async, [first] { PhoneStopPlay(first); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(4)), std::future_status::ready)
            << "round " << round << ": the stop waits for the next playback";
        opener.join();
        ASSERT_NE(second.load(), nullptr) << "round " << round;
        ASSERT_NE(PhonePlaySoundFile(second), 0);
        TvMessage m{};
        bool ended = false;
        for (auto limit = Clock::now() + std::chrono::seconds(5); !ended && Clock::now() < limit;)
            ended = TvWindowGetMessage(next, 50, &m) == 1 && m.message == MsgStreamFinished;
        EXPECT_TRUE(ended) << "round " << round << ": the next playback's end was not posted";
        stopped.wait();
        ASSERT_TRUE(WaitIdle());
        TvWindowDestroy(next);
        Drain();
    }
}

}  // namespace
