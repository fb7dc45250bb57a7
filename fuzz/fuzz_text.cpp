// The UTF-16 to narrow conversion on arbitrary code units: it fits 511 bytes, is valid UTF-8 that
// decodes back to the input, or fails with an empty result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port/text.h"

namespace {
// Decodes UTF-8 back to UTF-16; false on a malformed sequence.
bool BackToUtf16(const char* s, std::vector<char16_t>& out) {
    for (size_t i = 0; s[i];) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        i += static_cast<size_t>(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char16_t> text(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(text.data(), data, size / 2 * 2);
    size_t length = 0;
    while (text[length]) ++length;

    char out[UP_NARROW_CAPACITY];
    std::memset(out, 0x5A, sizeof out);
    bool ok = up_text_to_narrow(text.data(), out);
    size_t used = strnlen(out, sizeof out);
    if (used > 511) std::abort();  // no terminator inside the buffer
    if (!ok) {
        if (used != 0) std::abort();  // a failure leaves the buffer empty
        return 0;
    }
    std::vector<char16_t> back;
    if (!BackToUtf16(out, back)) std::abort();
    if (back.size() != length ||
        (length > 0 && std::memcmp(back.data(), text.data(), length * 2) != 0))
        std::abort();  // a success is the whole text, unchanged
    return 0;
}
