// UTF-16 to the ANSI code page, and to UTF-8 for paths.
#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "port/text.h"

namespace {
bool ToCodePage(UINT codePage, DWORD flags, const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]) {
    std::memset(out, 0, sizeof out);
    if (!text) return false;
    size_t units = std::wcslen(text);
    if (units == 0) return true;
    if (units > static_cast<size_t>(INT_MAX)) return false;
    // The length excludes the terminator, so at most 511 bytes are written and out[511] stays
    // the zero that ends the text.
    int written = WideCharToMultiByte(codePage, flags, text, static_cast<int>(units), out,
                                      UP_NARROW_CAPACITY - 1, nullptr, nullptr);
    if (written > 0) return true;
    // A text that does not fit may have been written in part.
    std::memset(out, 0, sizeof out);
    return false;
}
}  // namespace

bool up_text_to_narrow(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]) {
    return ToCodePage(CP_ACP, 0, text, out);
}

bool up_path_to_narrow(const TvChar16* path, char (&out)[UP_NARROW_CAPACITY]) {
    // An unpaired surrogate names no file the host could have meant: fail rather than open U+FFFD.
    return ToCodePage(CP_UTF8, WC_ERR_INVALID_CHARS, path, out);
}
