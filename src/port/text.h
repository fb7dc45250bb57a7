// Text: UTF-16 from the host to the system's narrow code page (UTF-8 on Linux, the ANSI code page
// on Windows).
#pragma once

#include "tonvela.h"

constexpr int UP_NARROW_CAPACITY = 512;  // at most 511 bytes and a terminator

// Converts a null-terminated UTF-16 string into `out`, which is zeroed first. False when the
// text does not fit in 511 bytes or cannot be converted (an unpaired surrogate, say); `out` is
// then empty.
bool up_text_to_narrow(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]);
