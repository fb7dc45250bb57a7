// UTF-16 to UTF-8, in portable code: any platform whose narrow text is UTF-8 can use it.
#include "port/common/utf8.h"

#include <cstdint>
#include <cstring>

namespace {
// Next code point at text[i], advancing i; false for an unpaired surrogate.
bool NextCodePoint(const TvChar16* text, size_t& i, uint32_t& cp) {
    uint32_t unit = static_cast<uint16_t>(text[i++]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = static_cast<uint16_t>(text[i]);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        ++i;
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        return true;
    }
    cp = unit;
    return true;
}

size_t EncodeUtf8(uint32_t cp, char* bytes) {
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}
}  // namespace

bool up_utf16_to_utf8(const TvChar16* text, char (&out)[UP_NARROW_CAPACITY]) {
    std::memset(out, 0, sizeof out);
    if (!text) return false;
    size_t used = 0;
    for (size_t i = 0; text[i] != 0;) {
        uint32_t cp;
        char bytes[4];
        if (!NextCodePoint(text, i, cp)) break;
        size_t n = EncodeUtf8(cp, bytes);
        if (used + n > UP_NARROW_CAPACITY - 1) break;
        std::memcpy(out + used, bytes, n);
        used += n;
        if (text[i] == 0) return true;
    }
    if (text[0] == 0) return true;
    std::memset(out, 0, sizeof out);
    return false;
}
