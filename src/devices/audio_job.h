// Work on the audio library that a hung server can hold for ever (PortAudio's initialisation and
// device opens, which wait for its answer without a limit), run so that its caller still returns.
#pragma once

#include <memory>

// One piece of such work and the results it leaves for its caller.
class AudioLibraryJob {
  public:
    virtual ~AudioLibraryJob() = default;
    // Holding AudioLibraryMutex(), on the worker thread.
    virtual void Run() = 0;
    // On the same thread, after Run, when the caller has stopped waiting: undoes what Run made.
    virtual void Discard() {}
};

// How long a caller waits for a job.
constexpr int kAudioLibraryJobBoundMs = 3000;

// Runs the job on the jobs' worker thread, waiting at most boundMs for it. True when it ran;
// false when it did not (the audio library's lock was not free within the bound, or an earlier
// job held the worker as long) or is still running: it is then given up with its worker,
// finishes on its own when the server answers or dies, and calls Discard; the next job gets a
// fresh worker. While a given-up job is still running every new one fails at once. Without a
// thread to spare the job runs on the caller's own.
bool RunAudioLibraryJob(const std::shared_ptr<AudioLibraryJob>& job,
                        int boundMs = kAudioLibraryJobBoundMs);

// Ends the worker (the module's end): joined within a second unless a job holds it, so that
// nothing of it runs afterwards. A later job starts a new one; a worker with no job for a while
// ends by itself.
void AudioLibraryJobsEnd();

// A given-up job has not finished yet: the audio library's lock is taken for good meanwhile.
bool AudioLibraryJobStuck();
