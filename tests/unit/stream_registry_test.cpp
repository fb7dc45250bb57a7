/*
 * Exercises a registry that gives each record made current a serial number and hands out tagged
 * serials as handles, and then the helpers that run a thread, report an event or time an audio
 * call for one record. Record supplies the fields that these templates work on, so no audio device
 * is involved. The registry and thread tests watch shared_ptr counts to prove who holds a
 * reference and when it is dropped. The report tests go through a callback that notes its
 * arguments in globals, which the test reads back.
 */
#include "core/stream_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "port/sys.h"

namespace {

struct Record;
using RecordCallback = int (*)(Record* record, int code, int stopRequested);

struct Record {
    uint64_t serial = 0;
    std::atomic<int64_t> audioCallSinceNs{0};
    std::atomic<int32_t> abandoned{0};
    std::atomic<int32_t> stopRequested{0};
    std::atomic<RecordCallback> callback{nullptr};
    // What the thread body saw.
    std::atomic<int> bodyRuns{0};
    std::atomic<long> bodyUseCount{0};
};
using RecordRef = std::shared_ptr<Record>;

// The topmost bit of a pointer-sized integer. With 64-bit pointers the first handle is therefore
// 0x8000000000000001: the tag combined with serial 1.
constexpr uintptr_t kTag = uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1);

TEST(StreamRegistry, HandlesAreSerialsAndOnlyTheCurrentOnesAreAcquired) {
    StreamRegistry<Record> registry(kTag);
    auto first = std::make_shared<Record>();
    registry.MakeCurrent(first);
    void* firstHandle = registry.Handle(first.get());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(firstHandle), kTag | 1);
    EXPECT_EQ(registry.Acquire(firstHandle), first);
    EXPECT_EQ(registry.Acquire(first.get()), nullptr) << "an address is no handle";
    EXPECT_EQ(registry.Acquire(nullptr), nullptr);
    EXPECT_EQ(registry.Handle(nullptr), nullptr);

    auto second = std::make_shared<Record>();
    // Watches without owning. After the reset below, the registry holds the last reference, so
    // expiry proves that MakeCurrent let go of it.
    std::weak_ptr<Record> firstGone = first;
    first.reset();
    registry.MakeCurrent(second);
    EXPECT_TRUE(firstGone.expired()) << "the replaced record is freed with its last reference";
    EXPECT_EQ(second->serial, 2u);
    EXPECT_EQ(registry.Acquire(firstHandle), nullptr) << "a stale handle";
    EXPECT_EQ(registry.Current(), second);
    EXPECT_TRUE(registry.IsCurrent(second.get()));
    EXPECT_FALSE(registry.IsCurrent(nullptr));
}

TEST(StreamRegistry, UnregisterHandsBackOnlyTheCurrentRecord) {
    StreamRegistry<Record> registry(0);
    auto old = std::make_shared<Record>();
    auto current = std::make_shared<Record>();
    registry.MakeCurrent(old);
    registry.MakeCurrent(current);
    EXPECT_EQ(registry.Unregister(old.get()), nullptr);
    EXPECT_EQ(registry.Current(), current) << "a record no longer current takes nothing along";
    EXPECT_EQ(registry.Unregister(nullptr), nullptr);
    EXPECT_EQ(registry.Unregister(current.get()), current);
    EXPECT_EQ(registry.Current(), nullptr);
    // Both the registry's reference and the one Unregister returned in the check above are gone.
    EXPECT_EQ(current.use_count(), 1);
    // A serial is never given twice, even after the registry was empty.
    auto next = std::make_shared<Record>();
    registry.MakeCurrent(next);
    EXPECT_EQ(next->serial, 3u);
}

void Body(const RecordRef& record) {
    // Taken by reference, so the body adds no count of its own: the test's pointer and the
    // thread's make 2.
    record->bodyUseCount = record.use_count();
    ++record->bodyRuns;
}

TEST(StreamThread, TheThreadHoldsItsOwnReferenceAndDropsIt) {
    auto record = std::make_shared<Record>();
    ASSERT_NE(StartStreamThread<Body>(record), 0u);
    // The checks need the thread to have ended; earlier, its reference could still be counted.
    ModuleJoinStreamThreads(10000);
    EXPECT_EQ(record->bodyRuns, 1);
    EXPECT_EQ(record->bodyUseCount, 2) << "the body runs on a reference of its own";
    EXPECT_EQ(record.use_count(), 1) << "the thread's reference is gone once it ended";
}

TEST(StreamThread, NoThreadHoldsNothing) {
    auto record = std::make_shared<Record>();
    up_test_fail_thread_creates(1);
    EXPECT_EQ(StartStreamThread<Body>(record), 0u);
    // Switches the forced failure off again so that it cannot reach a later test.
    up_test_fail_thread_creates(0);
    ModuleJoinStreamThreads(10000);
    EXPECT_EQ(record->bodyRuns, 0);
    EXPECT_EQ(record.use_count(), 1) << "the reference meant for the thread leaked";
}

int g_reports = 0;
int g_lastCode = 0;
// Starts at -1 so that a reported 0 or 1 can be told from no report.
int g_lastStopRequested = -1;
int CountReport(Record*, int code, int stopRequested) {
    ++g_reports;
    g_lastCode = code;
    g_lastStopRequested = stopRequested;
    return 0;
}

TEST(StreamReport, GoesToTheCallbackWithTheStopUnlessGivenUp) {
    g_reports = 0;
    Record record;
    StreamReport(record, 7);  // no callback: nothing
    record.callback = &CountReport;
    record.stopRequested = 1;
    StreamReport(record, 4);
    EXPECT_EQ(g_reports, 1);
    EXPECT_EQ(g_lastCode, 4);
    EXPECT_EQ(g_lastStopRequested, 1);
    record.abandoned = 1;
    StreamReport(record, 5);
    EXPECT_EQ(g_reports, 1) << "a record given up on tells nobody";
}

TEST(StreamAudioCall, CountsOnlyInsideTheCall) {
    Record record;
    EXPECT_EQ(StreamAudioCallMs(record), 0);
    {
        // The object's lifetime is the measured call, so the inner braces end it before the last
        // check expects 0 again.
        StreamAudioCall<Record> call(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_GE(StreamAudioCallMs(record), 30);
    }
    EXPECT_EQ(StreamAudioCallMs(record), 0);
}

}  // namespace
