// Work that a hung server holds for ever still lets its caller return, and is undone when it
// finishes after the caller gave it up; the jobs share one worker thread, which a given-up job
// takes with it and the module's end ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devices/audio_job.h"
#include "devices/library_lock.h"
#include "port/sys.h"

namespace {
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool WaitFor(int ms, const std::function<bool()>& done) {
    const Clock::time_point start = Clock::now();
    while (!done()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Stands for an open: Run waits until released (a hung server), and what it made is counted
// until Discard undoes it.
class BlockingJob : public AudioLibraryJob {
  public:
    explicit BlockingJob(bool block) : block_(block) {}
    void Run() override {
        ranOnCaller = std::this_thread::get_id() == caller;
        ranOn = ThreadSerial();
        ThreadEnd().flag = threadEnded;
        started = true;
        std::thread([this] {
            heldLock = !AudioLibraryMutex().try_lock();
            if (!heldLock) AudioLibraryMutex().unlock();
        }).join();
        while (block_ && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        made = true;
    }
    void Discard() override { discarded = true; }
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> ranOn{0};
    std::atomic<bool> started{false};
    // Shared with the thread that ran the job, which may outlive it.
    std::shared_ptr<std::atomic<bool>> threadEnded = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> release{false};
    std::atomic<bool> made{false};
    std::atomic<bool> discarded{false};
    std::atomic<bool> heldLock{false};
    std::atomic<bool> ranOnCaller{false};

  private:
    // Which thread ran it: a number of the thread's own, which an identifier that the system
    // reuses for a later thread would not tell apart.
    static int ThreadSerial() {
        static std::atomic<int> threads{0};
        thread_local int serial = ++threads;
        return serial;
    }
    // Tells when the thread that ran the job has ended.
    struct EndFlag {
        std::shared_ptr<std::atomic<bool>> flag;
        ~EndFlag() {
            if (flag) *flag = true;
        }
    };
    static EndFlag& ThreadEnd() {
        thread_local EndFlag end;
        return end;
    }

    bool block_;
};

TEST(AudioLibraryJob, AQuickJobRunsElsewhereUnderTheLockAndIsNotDiscarded) {
    auto job = std::make_shared<BlockingJob>(false);
    EXPECT_TRUE(RunAudioLibraryJob(job, 2000));
    EXPECT_TRUE(job->made);
    EXPECT_TRUE(job->heldLock) << "the job's thread did not hold the library's lock";
    EXPECT_FALSE(job->ranOnCaller);
    EXPECT_FALSE(job->discarded);
    EXPECT_FALSE(AudioLibraryJobStuck());

    auto second = std::make_shared<BlockingJob>(false);
    EXPECT_TRUE(RunAudioLibraryJob(second, 2000));
    EXPECT_EQ(second->ranOn, job->ranOn) << "each job had a thread of its own";
    EXPECT_FALSE(*second->threadEnded);
}

TEST(AudioLibraryJob, AHeldJobIsGivenUpAtItsBoundAndUndoneWhenItFinishes) {
    auto job = std::make_shared<BlockingJob>(true);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(RunAudioLibraryJob(job, 300));
    const long took = MsSince(start);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000) << "the caller waited past the bound";
    EXPECT_TRUE(AudioLibraryJobStuck());

    // Meanwhile the lock is taken for good: a new job fails at once, without running, and a
    // bounded take gives up.
    auto next = std::make_shared<BlockingJob>(false);
    start = Clock::now();
    EXPECT_FALSE(RunAudioLibraryJob(next, 2000));
    EXPECT_LT(MsSince(start), 100);
    EXPECT_FALSE(next->made);
    std::atomic<bool> held{true};
    std::thread([&held] { held = AudioLibraryHold().held(); }).join();
    EXPECT_FALSE(held) << "the lock was free while the given-up job held it";

    job->release = true;
    ASSERT_TRUE(WaitFor(5000, [&] { return !AudioLibraryJobStuck(); }))
        << "the given-up job never counted as finished";
    EXPECT_TRUE(job->made);
    EXPECT_TRUE(job->discarded) << "what the given-up job made stays";

    auto after = std::make_shared<BlockingJob>(false);
    EXPECT_TRUE(RunAudioLibraryJob(after, 2000));
    EXPECT_TRUE(after->made);
    EXPECT_NE(after->ranOn, job->ranOn) << "the given-up job's worker took a new job";
    EXPECT_TRUE(WaitFor(2000, [&] { return job->threadEnded->load(); }))
        << "the given-up job's worker stayed";
}

TEST(AudioLibraryJob, AJobQueuedBehindAHeldOneFailsAtItsBoundWithoutRunning) {
    auto held = std::make_shared<BlockingJob>(true);
    std::atomic<bool> heldRan{false};
    std::thread first([&] { heldRan = RunAudioLibraryJob(held, 5000); });
    ASSERT_TRUE(WaitFor(2000, [&] { return held->started.load(); }));
    auto queued = std::make_shared<BlockingJob>(false);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(RunAudioLibraryJob(queued, 300));
    EXPECT_GE(MsSince(start), 290);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(AudioLibraryJobStuck()) << "a job that never started counts as given up";
    held->release = true;
    first.join();
    EXPECT_TRUE(heldRan);
    EXPECT_FALSE(queued->made) << "the withdrawn job ran after its caller left";
    EXPECT_FALSE(queued->discarded);
}

TEST(AudioLibraryJob, TheModulesEndEndsTheWorkerAndTheNextJobStartsAnother) {
    auto job = std::make_shared<BlockingJob>(false);
    ASSERT_TRUE(RunAudioLibraryJob(job, 2000));
    AudioLibraryJobsEnd();
    EXPECT_TRUE(*job->threadEnded) << "the worker still ran after the end returned";
    auto next = std::make_shared<BlockingJob>(false);
    EXPECT_TRUE(RunAudioLibraryJob(next, 2000));
    EXPECT_FALSE(next->ranOnCaller);
    EXPECT_NE(next->ranOn, job->ranOn);
    AudioLibraryJobsEnd();
    AudioLibraryJobsEnd();  // none to end
    EXPECT_TRUE(*next->threadEnded);
}

TEST(AudioLibraryJob, ALockHeldElsewhereFailsTheJobWithoutRunningIt) {
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
        locked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(WaitFor(2000, [&] { return locked.load(); }));
    auto job = std::make_shared<BlockingJob>(false);
    EXPECT_FALSE(RunAudioLibraryJob(job, 200));
    // The job's thread gives up on the lock by itself, while it is still held.
    EXPECT_TRUE(WaitFor(3000, [&] { return !AudioLibraryJobStuck(); }));
    release = true;
    holder.join();
    EXPECT_FALSE(job->made);
    EXPECT_FALSE(job->discarded);
}

TEST(AudioLibraryJob, WithoutAThreadTheJobRunsOnTheCaller) {
    AudioLibraryJobsEnd();
    up_test_fail_thread_creates(1);
    auto job = std::make_shared<BlockingJob>(false);
    EXPECT_TRUE(RunAudioLibraryJob(job, 2000));
    up_test_fail_thread_creates(0);
    EXPECT_TRUE(job->made);
    EXPECT_TRUE(job->ranOnCaller);
}
}  // namespace
