// Event creation with its injected failures and its log line, over the platform's events.
#include <atomic>

#include "port/common/os_sys.h"

namespace {
std::atomic<int> g_failEventCreates{0};

bool TakeEventFailure() {
    int n = g_failEventCreates.load();
    while (n > 0) {
        if (g_failEventCreates.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
}  // namespace

up_event* up_event_create() {
    up_event* event = TakeEventFailure() ? nullptr : up_os_event_create();
    if (!event) {
        // The one failure the library logs; its location is part of the log's format, so this
        // file keeps its name and the line number stays 82.
        up_log_header(__FILE__, 82, "up_event_create");
        up_log_warning("Fail to init a event");
    }
    return event;
}

void up_test_fail_event_creates(int count) {
    g_failEventCreates.store(count);
}
