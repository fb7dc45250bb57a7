// Work on the audio library that a hung server can hold for ever (PortAudio's initialisation and
// device opens, which wait for its answer without a limit), run so that its caller still returns.
#pragma once

#include <memory>

// One piece of such work and the results it leaves for its caller.
class AudioLibraryJob {
  public:
    virtual ~AudioLibraryJob() = default;
    // Holding AudioLibraryMutex(), on a thread of its own.
    virtual void Run() = 0;
    // On the same thread, after Run, when the caller has stopped waiting: undoes what Run made.
    virtual void Discard() {}
};

// How long a caller waits for a job.
constexpr int kAudioLibraryJobBoundMs = 3000;

// Runs the job, waiting at most boundMs for it. True when it ran; false when it did not (the
// audio library's lock was not free within the bound) or is still running: it is then given up,
// finishes on its own when the server answers or dies, and calls Discard. While a given-up job is
// still running every new one fails at once. Without a thread to spare the job runs on the
// caller's own.
bool RunAudioLibraryJob(const std::shared_ptr<AudioLibraryJob>& job,
                        int boundMs = kAudioLibraryJobBoundMs);

// A given-up job has not finished yet: the audio library's lock is taken for good meanwhile.
bool AudioLibraryJobStuck();
