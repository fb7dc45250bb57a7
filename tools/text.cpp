/*
 * Converts UTF-8 text to UTF-16 and builds the text of a progress display. The conversion is
 * strict: it walks the input one code point at a time and gives up at the first malformed one. The
 * display line takes its times from the formatter, then fits a bar into the columns left over. The
 * functions share no state, so their order of calls is free.
 */
#include <cstdio>

#include "cli.h"

namespace cli {

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
    out->clear();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are refused as lead bytes because they could only begin overlong forms, so
            // two-byte sequences need no check below.
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past a text that stops inside a
        // sequence. On failure *out may hold what was converted so far.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp == 0) return false;  // the library's strings end at the first zero
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and
            // lower ten DE00.
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

std::string FormatTime(int64_t ms) {
    if (ms < 0) ms = 0;
    // Cut, not rounded: 75430 ms is 754 tenths and prints as 1:15.4. Minutes run on past 59.
    int64_t tenths = ms / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", static_cast<long long>(tenths / 600),
                  static_cast<long long>(tenths / 10 % 60), static_cast<long long>(tenths % 10));
    return buf;
}

std::string ProgressLine(int64_t positionMs, int64_t durationMs, const std::string& state,
                         int width, bool bar) {
    std::string times = FormatTime(positionMs);
    if (durationMs >= 0) times += " / " + FormatTime(durationMs);
    std::string tail = "  " + times + "  " + state;
    // The bar keeps its length while the state's word changes.
    if (state.size() < 8) tail.append(8 - state.size(), ' ');
    std::string line;
    const int maxColumns = width - 1;
    // The 2 is for the brackets. With width 80 and a tail of 27 characters the bar gets 79 - 27 -
    // 2 = 50 cells.
    int barWidth = maxColumns - static_cast<int>(tail.size()) - 2;
    if (bar && durationMs > 0 && barWidth >= 10) {
        int64_t pos = positionMs < 0 ? 0 : positionMs > durationMs ? durationMs : positionMs;
        // The clamp above keeps this within 0 to barWidth, so neither string below gets a negative
        // length.
        int filled = static_cast<int>(pos * barWidth / durationMs);
        line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]" + tail;
    } else {
        line = times + "  " + state;
    }
    if (maxColumns > 0 && static_cast<int>(line.size()) > maxColumns) line.resize(maxColumns);
    return line;
}

}  // namespace cli
