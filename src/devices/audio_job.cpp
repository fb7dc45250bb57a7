#include "devices/audio_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "devices/library_lock.h"
#include "port/sys.h"

namespace {
using Clock = std::chrono::steady_clock;

std::atomic<int> g_stuckJobs{0};

enum JobPhase : int { kQueued, kRunning, kFinished, kGivenUp };

struct Worker;

// Shared by the caller and the worker; under g_mutex but for the job itself.
struct JobState {
    std::shared_ptr<AudioLibraryJob> job;
    int boundMs = 0;
    bool ran = false;
    JobPhase phase = kQueued;
    Worker* worker = nullptr;  // the one running it
};

// Owned by its own thread, which frees it on the way out.
struct Worker {
    bool ending = false;
};

// Never destroyed: an abandoned worker may still use them while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_queued = *new std::condition_variable;  // the worker's wake-up
std::condition_variable& g_done = *new std::condition_variable;    // the callers'
std::deque<std::shared_ptr<JobState>>& g_queue = *new std::deque<std::shared_ptr<JobState>>;
// The worker that takes new jobs, and its handle for the module's end to join.
Worker* g_worker = nullptr;
up_thread* g_workerThread = nullptr;

// A worker with no job for this long ends, so that one started without a module (which would
// end it) does not stay.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// How long the module's end waits for a worker still in a job.
constexpr int kWorkerEndMs = 1000;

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

// Under g_mutex.
void LeaveLocked(Worker* self) {
    if (g_worker == self) {
        g_worker = nullptr;
        up_thread_detach(g_workerThread);
        g_workerThread = nullptr;
    }
    // Ended with jobs still queued and no worker to take them: they fail now, not at their bound.
    if (self->ending && !g_worker) {
        for (const std::shared_ptr<JobState>& state : g_queue) state->phase = kFinished;
        g_queue.clear();
        g_done.notify_all();
    }
    delete self;
}

void WorkerThread(void* arg) {
    auto* self = static_cast<Worker*>(arg);
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        auto ready = [self] { return self->ending || !g_queue.empty(); };
        if (!g_queued.wait_for(lock, kWorkerIdle, ready) || self->ending) break;
        std::shared_ptr<JobState> state = std::move(g_queue.front());
        g_queue.pop_front();
        state->phase = kRunning;
        state->worker = self;
        lock.unlock();
        const bool ran = RunHere(*state);
        lock.lock();
        if (state->phase != kGivenUp) {
            state->ran = ran;
            state->phase = kFinished;
            // Woken with the mutex free, the caller does not sleep again on it.
            lock.unlock();
            g_done.notify_all();
            lock.lock();
            continue;
        }
        // Its caller left: this worker is no longer the one, and it undoes what the job made.
        lock.unlock();
        try {
            if (ran) state->job->Discard();
        } catch (...) {
        }
        g_stuckJobs.fetch_sub(1);
        lock.lock();
        break;
    }
    LeaveLocked(self);
}

// Under g_mutex: the worker that takes new jobs, started when there is none; null without a
// thread to spare.
Worker* WorkerLocked() {
    if (g_worker) return g_worker;
    auto* worker = new (std::nothrow) Worker;
    if (!worker) return nullptr;
    up_thread* thread = up_thread_start(&WorkerThread, worker, nullptr);
    if (!thread) {
        delete worker;
        return nullptr;
    }
    g_worker = worker;
    g_workerThread = thread;
    return worker;
}
}  // namespace

bool AudioLibraryJobStuck() {
    return g_stuckJobs.load() > 0;
}

bool RunAudioLibraryJob(const std::shared_ptr<AudioLibraryJob>& job, int boundMs) {
    if (!job || AudioLibraryJobStuck()) return false;
    try {
        auto state = std::make_shared<JobState>();
        state->job = job;
        state->boundMs = boundMs;
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!WorkerLocked()) {
            lock.unlock();
            return RunHere(*state);
        }
        g_queue.push_back(state);
        lock.unlock();
        g_queued.notify_all();
        lock.lock();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
        if (g_done.wait_until(lock, deadline, [&] { return state->phase == kFinished; })) {
            return state->ran;
        }
        if (state->phase == kQueued) {
            // Never started: behind another job that holds the library for as long.
            for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
                if (*it == state) {
                    g_queue.erase(it);
                    break;
                }
            }
            return false;
        }
        // Still running: given up, and its worker with it; the next job gets a fresh one.
        state->phase = kGivenUp;
        g_stuckJobs.fetch_add(1);
        if (g_worker == state->worker) {
            g_worker = nullptr;
            up_thread_detach(g_workerThread);
            g_workerThread = nullptr;
        }
        return false;
    } catch (...) {
        return false;
    }
}

void AudioLibraryJobsEnd() {
    up_thread* thread;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (!g_worker) return;
        g_worker->ending = true;
        g_worker = nullptr;
        thread = g_workerThread;
        g_workerThread = nullptr;
        g_queued.notify_all();
    }
    if (up_thread_join(thread, kWorkerEndMs) != 0) up_thread_detach(thread);
}
