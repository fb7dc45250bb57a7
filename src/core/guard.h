// Keeps exceptions from crossing the C boundary: an export's body runs inside GuardedCall and a
// throw becomes the export's failure result.
#pragma once

#include <utility>

template <typename R, typename F>
R GuardedCall(R onError, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onError;
    }
}

template <typename F>
void GuardedCall(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}
