/*
 * Checks what happens to the shared module context when a player or recorder is given up. The
 * tests set the context's mode, active stream and playback window by hand, attach a record to a
 * context, call PlayerAbandon or RecorderAbandon, and look at what was cleared and which window
 * received MsgStreamFinished. Streams are just addresses of local ints, since the checks compare
 * them as identities. The last test holds the audio library's lock on another thread and expects
 * closing of unopened records to finish regardless.
 */
#include "devices/stream_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "core/module.h"
#include "devices/library_lock.h"
#include "playback/sound_player.h"
#include "record/sound_recorder.h"
#include "tonvela.h"

namespace {

// The module without a monitor thread: its mode changes take effect at once.
class StreamEnd : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        moduleWindow = TvWindowCreate();
        playbackWindow = TvWindowCreate();
        ASSERT_TRUE(moduleWindow && playbackWindow);
        ASSERT_EQ(InitPhoneAudModule(moduleWindow), 1);
        ctx = ModuleAcquire();
        ASSERT_TRUE(ctx);
    }
    void TearDown() override {
        // The test's own reference goes before the module is shut down, and the windows go last
        // because the module was started with one of them.
        ctx.reset();
        UninitPhoneAudModule();
        TvWindowDestroy(moduleWindow);
        TvWindowDestroy(playbackWindow);
    }
    // Whether `window` has a MsgStreamFinished waiting (and takes it).
    static bool Finished(TvWindow window) {
        // Takes one message whatever its kind, so a different message at the front gives false and
        // is gone too.
        TvMessage m{};
        return TvWindowGetMessage(window, 0, &m) == 1 && m.message == MsgStreamFinished &&
               m.lParam == 1;
    }

    TvWindow moduleWindow = nullptr;
    TvWindow playbackWindow = nullptr;
    // Taken once in SetUp, so it keeps naming that context even if a test initialises the module
    // again.
    ModuleRef ctx;
};

enum class Kind { Player, Recorder };
// Which stream the context holds before the give-up: the record's own, somebody else's, or null.
enum class Active { Own, Other, None };

struct AbandonCase {
    const char* name;
    Kind kind;
    // When false, the record's stream stays null, and the context's active stream must survive.
    bool hasStream;
    Active active;
    int32_t modeBefore;
    // Silences the finish message of a player but not that of a recorder.
    bool hostStopped;
    // Passed through to the give-up; none of the expected results depend on it.
    bool byMonitor;
};

// The results are worked out from the row by separate rules. In "player while the module records"
// the mode stays ModeRecording and the other stream stays active, yet the playback window is
// cleared and still gets its message.
TEST_F(StreamEnd, AGiveUpClearsOnlyItsOwnStreamAndIdlesOnlyItsOwnMode) {
    const AbandonCase cases[] = {
        {"player, own stream active", Kind::Player, true, Active::Own, ModePlaying, false, false},
        {"player by the monitor", Kind::Player, true, Active::Own, ModePlaying, false, true},
        {"player stopped by the host", Kind::Player, true, Active::Own, ModePlaying, true, false},
        {"player, a recording's stream active", Kind::Player, true, Active::Other, ModePlaying,
         false, false},
        {"player without a stream", Kind::Player, false, Active::Other, ModePlaying, false, true},
        {"player while the module records", Kind::Player, true, Active::Other, ModeRecording, false,
         true},
        {"recorder, own stream active", Kind::Recorder, true, Active::Own, ModeRecording, false,
         false},
        {"recorder by the monitor", Kind::Recorder, true, Active::Own, ModeRecording, true, true},
        {"recorder, a playback's stream active", Kind::Recorder, true, Active::Other, ModeRecording,
         false, false},
        {"recorder without a stream", Kind::Recorder, false, Active::Other, ModeRecording, false,
         false},
        {"recorder, nothing active", Kind::Recorder, true, Active::None, ModeRecording, false,
         true},
        {"recorder while the module plays", Kind::Recorder, true, Active::Other, ModePlaying, false,
         false},
    };
    for (const AbandonCase& c : cases) {
        SCOPED_TRACE(c.name);
        int own = 0, other = 0;
        void* ownStream = c.hasStream ? &own : nullptr;
        void* active = c.active == Active::Own     ? ownStream
                       : c.active == Active::Other ? static_cast<void*>(&other)
                                                   : nullptr;
        // The rows share one context, and a give-up may clear these three, so they are set again
        // for each row.
        ModuleSetMode(*ctx, c.modeBefore);
        ctx->activeStream = active;
        ctx->playbackWindow = playbackWindow;

        // Each starts at the opposite of what is expected, so the checks below fail if the lambda
        // returns before setting them.
        bool gaveUp = false, again = true, stillCurrent = true;
        int32_t state = -1;
        // Gives the made player or recorder up twice, as its own kind does.
        auto giveUp = [&](const auto& made, auto abandon, auto current) {
            // Inside a lambda this returns from the lambda alone; the rest of the row still runs.
            ASSERT_TRUE(made);
            made->stream = ownStream;
            made->module = ctx;
            made->hasModule = true;
            made->stopRequested = c.hostStopped ? 1 : 0;
            gaveUp = abandon(made);
            again = abandon(made);
            // Giving up must also withdraw the record as the current one of its kind.
            stillCurrent = current() == made;
            state = made->state;
            EXPECT_EQ(made->endDone, 1);
        };
        // The two kinds differ in how they are passed, a player by reference and a recorder by
        // pointer; the small lambdas hide that from giveUp.
        if (c.kind == Kind::Player) {
            giveUp(
                PlayerCreate(),
                [&](const PlayerRef& p) { return PlayerAbandon(*p, c.byMonitor, 100); },
                PlayerAcquireCurrent);
        } else {
            giveUp(
                RecorderCreate(),
                [&](const RecorderRef& r) { return RecorderAbandon(r.get(), c.byMonitor, 100); },
                RecorderCurrent);
        }
        EXPECT_TRUE(gaveUp);
        EXPECT_FALSE(again) << "the end is claimed once";
        EXPECT_FALSE(stillCurrent);
        EXPECT_EQ(state, StreamStopping);

        const bool ownActive = c.hasStream && c.active == Active::Own;
        // Cleared only if it was the record's own stream; otherwise the very same pointer must
        // still be there.
        EXPECT_EQ(ctx->activeStream.load(), ownActive ? nullptr : active);
        const int32_t kindMode = c.kind == Kind::Player ? ModePlaying : ModeRecording;
        // Idle only when the module was in the mode of this kind, so a recorder's end does not
        // stop a playback's mode.
        EXPECT_EQ(ctx->mode, c.modeBefore == kindMode ? ModeIdle : c.modeBefore);
        if (c.kind == Kind::Player) {
            EXPECT_EQ(ctx->playbackWindow, nullptr);
            EXPECT_EQ(Finished(playbackWindow), !c.hostStopped);
            EXPECT_FALSE(Finished(moduleWindow));
        } else {
            EXPECT_EQ(ctx->playbackWindow, playbackWindow) << "not a recording's to take";
            // Expected even with `hostStopped` set, as in "recorder by the monitor". Taking the
            // message also leaves the window's queue ready for the next row.
            EXPECT_TRUE(Finished(moduleWindow));
            EXPECT_FALSE(Finished(playbackWindow));
        }
    }
}

// A record opened in a context that has been uninitialised since leaves the next one alone.
TEST_F(StreamEnd, AGiveUpLeavesALaterContextAlone) {
    for (Kind kind : {Kind::Player, Kind::Recorder}) {
        const int32_t mode = kind == Kind::Player ? ModePlaying : ModeRecording;
        SCOPED_TRACE(kind == Kind::Player ? "player" : "recorder");
        int stream = 0;
        ModuleRef earlier = ModuleAcquire();
        // Initialising again puts a new context in place, as the assertion below confirms, while
        // `earlier` still names the previous one.
        ASSERT_EQ(InitPhoneAudModule(moduleWindow), 1);
        ModuleRef later = ModuleAcquire();
        ASSERT_TRUE(later && later != earlier);
        ModuleSetMode(*later, mode);
        // The same stream address as the record's, and the mode matches too, so the context is the
        // one thing that tells them apart.
        later->activeStream = &stream;
        later->playbackWindow = playbackWindow;
        bool gaveUp;
        if (kind == Kind::Player) {
            PlayerRef p = PlayerCreate();
            p->stream = &stream;
            p->module = earlier;
            p->hasModule = true;
            gaveUp = PlayerAbandon(*p, true, 0);
        } else {
            RecorderRef r = RecorderCreate();
            r->stream = &stream;
            r->module = earlier;
            r->hasModule = true;
            gaveUp = RecorderAbandon(r.get(), true, 0);
        }
        // The record itself still ends; just its effects on the later context and the messages
        // must be absent.
        EXPECT_TRUE(gaveUp);
        EXPECT_EQ(later->mode, mode);
        EXPECT_EQ(later->activeStream, &stream);
        EXPECT_EQ(later->playbackWindow, playbackWindow);
        EXPECT_FALSE(Finished(playbackWindow));
        EXPECT_FALSE(Finished(moduleWindow));
    }
}

// A record that holds no stream and no start of the audio library closes without its lock,
// which a hung open on another thread may keep for good.
TEST_F(StreamEnd, ACloseWithNothingOpenNeverWaitsForTheAudioLibrary) {
    // `held` tells that the lock is taken, `release` lets the holder drop it.
    std::promise<void> held, release;
    std::future<void> releaseSeen = release.get_future();
    std::future<void> holder = std::async(std::launch::async, [&] {
        std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
        held.set_value();
        releaseSeen.wait();
    });
    // Without this wait the closes might run before the lock is taken and pass for the wrong
    // reason.
    held.get_future().wait();
    PlayerRef p = PlayerCreate();
    RecorderRef r = RecorderCreate();
    ASSERT_TRUE(p && r);
    // Run on its own thread, so a close that blocks shows up as a timeout instead of hanging the
    // test here.
    std::future<void> closes = std::async(std::launch::async, [&] {
        StreamCloseAll(*p);
        RecorderCloseInput(r.get());
    });
    const bool done = closes.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Released before the result is checked: a blocked close can then finish, and the waits below
    // and the futures' destructors do not hang.
    release.set_value();
    holder.wait();
    closes.wait();
    EXPECT_TRUE(done);
    // Destroyed only after `closes` has ended, because that thread uses both records.
    PlayerDestroy(p.get());
    RecorderDestroy(r);
}

}  // namespace
