#include "devices/audio_job.h"

#include <atomic>
#include <mutex>
#include <new>

#include "devices/library_lock.h"
#include "port/sys.h"

namespace {
std::atomic<int> g_stuckJobs{0};

enum JobPhase : int { kWaiting, kFinished, kGivenUp };

// Shared by the caller and the job's thread; the last of the two frees it.
struct JobState {
    std::shared_ptr<AudioLibraryJob> job;
    int boundMs = 0;
    bool ran = false;
    std::atomic<int> phase{kWaiting};
    std::atomic<int> owners{2};
    up_event* done = nullptr;
};

void Release(JobState* state) {
    if (state->owners.fetch_sub(1) != 1) return;
    up_event_destroy(state->done);
    delete state;
}

// A job that throws has not run: what it made so far is undone at once.
bool RunHere(JobState& state) {
    if (!AudioLibraryTryLockFor(state.boundMs)) return false;
    std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex(), std::adopt_lock);
    try {
        state.job->Run();
        return true;
    } catch (...) {
    }
    try {
        state.job->Discard();
    } catch (...) {
    }
    return false;
}

void JobThread(void* arg) {
    auto* state = static_cast<JobState*>(arg);
    state->ran = RunHere(*state);
    int expected = kWaiting;
    if (!state->phase.compare_exchange_strong(expected, kFinished)) {
        try {
            if (state->ran) state->job->Discard();
        } catch (...) {
        }
        g_stuckJobs.fetch_sub(1);
    }
    up_event_signal(state->done);
    Release(state);
}
}  // namespace

bool AudioLibraryJobStuck() {
    return g_stuckJobs.load() > 0;
}

bool RunAudioLibraryJob(const std::shared_ptr<AudioLibraryJob>& job, int boundMs) {
    if (!job || AudioLibraryJobStuck()) return false;
    auto* state = new (std::nothrow) JobState;
    if (!state) return false;
    state->job = job;
    state->boundMs = boundMs;
    state->done = up_event_create();
    up_thread* thread = state->done ? up_thread_start(&JobThread, state, nullptr) : nullptr;
    if (!thread) {
        const bool ran = RunHere(*state);
        up_event_destroy(state->done);
        delete state;
        return ran;
    }
    if (up_event_wait(state->done, nullptr, boundMs) != UP_WAIT_SIGNALLED) {
        // Counted before the phase changes, so that the thread's own count down never comes first.
        g_stuckJobs.fetch_add(1);
        int expected = kWaiting;
        if (state->phase.compare_exchange_strong(expected, kGivenUp)) {
            up_thread_detach(thread);
            Release(state);
            return false;
        }
        g_stuckJobs.fetch_sub(1);
        // It finished in the meantime; its signal follows at once.
        up_event_wait(state->done, nullptr, boundMs);
    }
    // Joined, so nothing of the job's thread runs once the caller has its result.
    if (up_thread_join(thread, boundMs) != 0) up_thread_detach(thread);
    const bool ran = state->ran;
    Release(state);
    return ran;
}
