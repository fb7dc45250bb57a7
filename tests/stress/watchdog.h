// Bounds every call the stress driver makes: a call that has not returned within the limit is a
// failure, and the stacks of all threads of the process are printed before it aborts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tvstress {

// One per calling thread: what it is calling now and since when.
struct CallSlot {
    std::atomic<int64_t> startNs{0};  // 0 while no call is in progress
    std::atomic<const char*> call{nullptr};
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> longestNs{0};
    std::atomic<const char*> longestCall{nullptr};
    const char* thread = "";
};

// Starts the watchdog thread; limitMs bounds each call.
void WatchdogStart(int limitMs);
void WatchdogStop();

// A slot for the calling thread, valid for the whole run.
CallSlot& WatchdogSlot(const char* threadName);

// Times one call in `slot`.
class CallScope {
  public:
    CallScope(CallSlot& slot, const char* call);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    CallSlot& slot_;
    int64_t start_;
};

struct CallTotals {
    uint64_t calls = 0;
    int64_t longestNs = 0;
    std::string longestCall;
    std::string longestThread;
};
CallTotals WatchdogTotals();

int64_t NowNs();

// Prints the stacks of every thread of the process on stderr.
void PrintAllStacks();

}  // namespace tvstress
