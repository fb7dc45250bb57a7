// UTF-16 to UTF-8 for the platforms whose narrow text is UTF-8.
#pragma once

#include "port/text.h"

// The conversion of up_text_to_narrow: unpaired surrogates fail, as does a text beyond 511 bytes;
// `out` is zeroed first and empty on failure.
bool up_utf16_to_utf8(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]);
