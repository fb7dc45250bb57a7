/*
 * Converts UTF-16 text to UTF-8 in a fixed buffer and checks the result flag, the text and the
 * terminator, including for input that is malformed, too long or null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "port/text.h"

namespace {
struct Case {
    const char* name;
    std::u16string in;
    bool ok;
    std::string out;
};

TEST(Text, Utf16ToNarrow) {
    // The limit counts UTF-8 bytes, not characters: 511 bytes and the terminator fit, but 510 plus
    // a two-byte accented letter make 512 and fail. Failure leaves an empty string.
    const Case cases[] = {
        {"ascii", u"QUIVEK USB PHONE", true, "QUIVEK USB PHONE"},
        {"empty", u"", true, ""},
        {"accents", u"caf\u00e9 \u00fcber", true,
         "caf\xc3\xa9 \xc3\xbc"
         "ber"},
        {"cjk", u"\u97f3\u58f0", true, "\xe9\x9f\xb3\xe5\xa3\xb0"},
        {"surrogate pair", u"\U0001F4DE", true, "\xf0\x9f\x93\x9e"},
        {"exactly 511 bytes", std::u16string(511, u'x'), true, std::string(511, 'x')},
        {"512 bytes", std::u16string(512, u'x'), false, ""},
        {"multibyte past the end", std::u16string(510, u'x') + u"\u00e9", false, ""},
        {"unpaired high", std::u16string(u"a") + char16_t(0xD83D) + u"b", false, ""},
        {"high at the end", std::u16string(u"a") + char16_t(0xD83D), false, ""},
        {"unpaired low", std::u16string(u"a") + char16_t(0xDC00), false, ""},
    };
    for (const Case& c : cases) {
        char out[UP_NARROW_CAPACITY];
        // Filled with a nonzero byte so that a zero at index 511 proves the conversion wrote it.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(up_text_to_narrow(c.in.c_str(), out), c.ok) << c.name;
        EXPECT_EQ(std::string(out), c.out) << c.name;
        EXPECT_EQ(out[511], '\0') << c.name;
    }
}

TEST(Text, NullIsAFailedConversion) {
    char out[UP_NARROW_CAPACITY];
    EXPECT_FALSE(up_text_to_narrow(nullptr, out));
    EXPECT_EQ(out[0], '\0');
}
}  // namespace
