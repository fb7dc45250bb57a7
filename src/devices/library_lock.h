// The lock of the audio library's process-wide state: PortAudio's instance and device list, the
// endpoint catalogue built from them and the handset rule's choice. Below every other file of
// the devices room, so that each of them can take it without including another.
#pragma once

#include <mutex>

using AudioLibraryLock = std::recursive_mutex;

// Serialises initialisation, termination, the closing of a stream that may be the module's
// active stream, and a volume operation's use of that stream. Recursive; never held while a
// thread blocks on audio I/O, but held through PortAudio's initialisation and device opens, which
// a hung server can hold for ever.
AudioLibraryLock& AudioLibraryMutex();

// How long a call that must return waits for the lock before it fails instead.
constexpr int kAudioLibraryLockBoundMs = 2000;

// Takes the lock within boundMs: true when taken (the caller unlocks it).
bool AudioLibraryTryLockFor(int boundMs);

// The lock taken within kAudioLibraryLockBoundMs, or not at all (held() false).
class AudioLibraryHold {
  public:
    AudioLibraryHold() : held_(AudioLibraryTryLockFor(kAudioLibraryLockBoundMs)) {}
    ~AudioLibraryHold() {
        if (held_) AudioLibraryMutex().unlock();
    }
    AudioLibraryHold(const AudioLibraryHold&) = delete;
    AudioLibraryHold& operator=(const AudioLibraryHold&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};
