// Host windows are real windows: post to them while they exist.
#include <windows.h>

#include "port/window.h"

bool up_window_exists(TvWindow window) {
    return window && IsWindow(static_cast<HWND>(window));
}

bool up_window_post(TvWindow window, unsigned int message, uintptr_t wParam, intptr_t lParam) {
    if (!window) return false;
    return PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != 0;
}
