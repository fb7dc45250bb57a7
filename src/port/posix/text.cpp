// Narrow text on Linux is UTF-8, for names and paths alike.
#include "port/common/utf8.h"

bool up_text_to_narrow(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]) {
    return up_utf16_to_utf8(text, out);
}

bool up_path_to_narrow(const TvChar16* path, char (&out)[UP_NARROW_CAPACITY]) {
    return up_utf16_to_utf8(path, out);
}
