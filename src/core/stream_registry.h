// What the player and the recorder share: the process's current record behind serial handles,
// the start of a stream thread that holds its own reference, the clock of the thread's
// audio-library calls and the report through the record's callback.
//
// A record type T has `uint64_t serial`, `std::atomic<int64_t> audioCallSinceNs`,
// `std::atomic<int32_t> abandoned`, an atomic integer `stopRequested` and an atomic
// `callback` of type int (*)(T*, int code, int stopRequested).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/module.h"

// The current record of one kind. The host's handle of a record is not its address, which a later
// record may be given again, but its serial (never reused in the process) with the kind's tag.
template <typename T>
class StreamRegistry {
  public:
    using Ref = std::shared_ptr<T>;

    explicit StreamRegistry(uintptr_t handleTag) : tag_(handleTag) {}
    StreamRegistry(const StreamRegistry&) = delete;
    StreamRegistry& operator=(const StreamRegistry&) = delete;

    // Gives `record` the next serial and makes it current.
    void MakeCurrent(const Ref& record) {
        Ref replaced;  // freed outside the lock
        std::lock_guard<std::mutex> hold(mutex_);
        record->serial = ++lastSerial_;
        replaced = std::exchange(current_, record);
    }

    void* Handle(const T* record) const {
        if (!record) return nullptr;
        return reinterpret_cast<void*>(tag_ | static_cast<uintptr_t>(record->serial));
    }

    // The current record if `handle` is its handle, else null. The handle is only compared, never
    // dereferenced.
    Ref Acquire(const void* handle) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (handle && current_ && Handle(current_.get()) == handle) return current_;
        return nullptr;
    }

    Ref Current() {
        std::lock_guard<std::mutex> hold(mutex_);
        return current_;
    }

    bool IsCurrent(const T* record) {
        std::lock_guard<std::mutex> hold(mutex_);
        return record && current_.get() == record;
    }

    // Ends `record`'s life as the current one. Its reference is handed back, to be dropped outside
    // the lock; null when it was not current.
    Ref Unregister(const T* record) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!record || current_.get() != record) return nullptr;
        return std::move(current_);
    }

  private:
    std::mutex mutex_;
    Ref current_;
    uint64_t lastSerial_ = 0;
    const uintptr_t tag_;
};

// Runs Body(reference) on a stream thread (ModuleStartStreamThread), the reference the thread's
// own until Body returns. The identifier, or 0 when no thread could be made: nothing is then held.
template <auto Body, typename T>
uint32_t StartStreamThread(const std::shared_ptr<T>& record) {
    return ModuleStartStreamThread(up_thread_body_of([self = record]() mutable {
        Body(self);
        self.reset();
    }));
}

inline int64_t StreamNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks the thread as inside an audio-library call, where a frozen or dead server can hold it.
template <typename T>
class StreamAudioCall {
  public:
    explicit StreamAudioCall(T& record) : record_(record) {
        record_.audioCallSinceNs = StreamNowNs();
    }
    ~StreamAudioCall() { record_.audioCallSinceNs = 0; }
    StreamAudioCall(const StreamAudioCall&) = delete;
    StreamAudioCall& operator=(const StreamAudioCall&) = delete;

  private:
    T& record_;
};

// Milliseconds the thread has been inside its current audio-library call; 0 outside one.
template <typename T>
int64_t StreamAudioCallMs(const T& record) {
    int64_t since = record.audioCallSinceNs;
    return since == 0 ? 0 : (StreamNowNs() - since) / 1000000;
}

template <typename T>
void StreamReport(T& record, int code) {
    // Given up on: the module belongs to others now.
    if (record.abandoned) return;
    if (auto cb = record.callback.load()) cb(&record, code, record.stopRequested.load());
}
