// Text: UTF-16 from the host to the system's narrow code page (UTF-8 on Linux, the ANSI code page
// on Windows).
#pragma once

#include "tonvela.h"

constexpr int UP_NARROW_CAPACITY = 512;  // at most 511 bytes and a terminator

// Converts a null-terminated UTF-16 string into `out`, which is zeroed first. False when the
// text does not fit in 511 bytes or cannot be converted (an unpaired surrogate, say); `out` is
// then empty.
bool up_text_to_narrow(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]);

// The same for a file path handed to the media library, which takes UTF-8 names on every system
// (on Windows it converts them back to UTF-16 for the kernel): a name outside the ANSI code page
// still opens. Same capacity and failures as up_text_to_narrow.
bool up_path_to_narrow(const TvChar16* path, char (&out)[UP_NARROW_CAPACITY]);
