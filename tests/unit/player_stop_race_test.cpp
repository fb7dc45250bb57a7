// PhoneStopPlay waits on a player that its own thread frees as the playback ends. Stopping many
// short playbacks at moments spread over their whole life, while another host thread keeps using
// the handle, must never touch freed memory (run under ASan and TSan) and never hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/module.h"
#include "playback/sound_player.h"
#include "reader_fixtures.h"
#include "tonvela.h"

namespace {
using Clock = std::chrono::steady_clock;

class PlayerStopRace : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(InitPhoneAudModule(nullptr), 1);
        ASSERT_EQ(PhoneSetDeviceProp(u"QUIVEK USB PHONE"), 0);
        window_ = TvWindowCreate();
        std::string path = fixtures::Tone("blip.wav", "pcm_s16le", 8000, 1, 0.05);
        ASSERT_TRUE(fixtures::Exists(path));
        path_ = std::u16string(path.begin(), path.end());
    }
    void TearDown() override {
        UninitPhoneAudModule();
        TvWindowDestroy(window_);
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
        while (TvWindowGetMessage(window_, 0, &m) == 1) {
        }
    }
    TvWindow window_ = nullptr;
    std::u16string path_;
};

TEST_F(PlayerStopRace, StopsRightAsPlaybacksEnd) {
    // How long one playback lives, from its start to the module's return to idle.
    auto lifetime = std::chrono::nanoseconds::zero();
    for (int i = 0; i < 2; ++i) {
        int error = 99;
        TvPlayer* p = PhoneOpenSoundFile(path_.c_str(), 0, &error, window_);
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

    constexpr int kRounds = 48;
    for (int i = 0; i < kRounds; ++i) {
        int error = 99;
        TvPlayer* p = PhoneOpenSoundFile(path_.c_str(), 0, &error, window_);
        ASSERT_NE(p, nullptr) << "round " << i << " error " << error;
        ASSERT_NE(PhonePlaySoundFile(p), 0);
        handle = p;
        // From at once to a little after the natural end.
        std::this_thread::sleep_for(lifetime * (i % 16) / 12);
        auto start = Clock::now();
        PhoneStopPlay(p);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "round " << i;
        EXPECT_EQ(Mode(), ModeIdle) << "round " << i;
        handle = nullptr;
        Drain();
    }
    done = true;
    host.join();
}

}  // namespace
