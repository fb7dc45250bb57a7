// Posting notifications to the host's windows.
#pragma once

#include <cstdint>

#include "tonvela.h"

// True while `window` names a live window. Never dereferences a handle that is not one.
bool up_window_exists(TvWindow window);
// Queues a message for the window's owner without waiting; false (nothing queued) for a null or
// dead window.
bool up_window_post(TvWindow window, unsigned int message, uintptr_t wParam, intptr_t lParam);
