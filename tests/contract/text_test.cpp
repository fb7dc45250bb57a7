// UTF-16 to the system's narrow code page, with each code page's expectations side by side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lane.h"
#include "port/text.h"

namespace {
using contract::CodePage;

// Gives the outcome on one code page. A failed conversion still has a text to check, the empty
// one, so kFails goes through the same checks as a success.
struct Expect {
    bool applies;  // false: the case says nothing for this code page
    bool ok;
    std::string out;
};
const Expect kNotHere{false, false, ""};
const Expect kFails{true, false, ""};
Expect Gives(std::string out) {
    return Expect{true, true, std::move(out)};
}

struct Case {
    const char* name;
    std::u16string in;  // copied unit by unit into the platform's TvChar16
    Expect utf8;
    Expect ansi1252;
};

TEST(Text, Utf16ToNarrow) {
    const CodePage page = contract::ThisLane().narrow;
    if (page == CodePage::Unknown) GTEST_SKIP() << "no expectations for this code page";
    // The limit counts output bytes, not UTF-16 units. 510 x's and one é make 511 bytes in code
    // page 1252 and fit, but 512 in UTF-8, where é takes two, and fail.
    const std::string x511(511, 'x');
    const Case cases[] = {
        {"handset name", u"QUIVEK USB PHONE", Gives("QUIVEK USB PHONE"), Gives("QUIVEK USB PHONE")},
        {"empty", u"", Gives(""), Gives("")},
        {"accents", u"caf\u00e9 \u00fcber",
         Gives("caf\xc3\xa9 \xc3\xbc"
               "ber"),
         Gives("caf\xe9 \xfc"
               "ber")},
        {"euro sign", u"5\u20ac", Gives("5\xe2\x82\xac"), Gives("5\x80")},
        {"cjk", u"\u97f3\u58f0", Gives("\xe9\x9f\xb3\xe5\xa3\xb0"), kNotHere},
        {"outside the code page", u"\u97f3x", Gives("\xe9\x9f\xb3x"), Gives("?x")},
        {"surrogate pair", u"\U0001F4DE", Gives("\xf0\x9f\x93\x9e"), kNotHere},
        {"exactly 511 bytes", std::u16string(511, u'x'), Gives(x511), Gives(x511)},
        {"512 bytes", std::u16string(512, u'x'), kFails, kFails},
        {"far too long", std::u16string(4000, u'y'), kFails, kFails},
        {"multibyte past the end", std::u16string(510, u'x') + u"\u00e9", kFails,
         Gives(std::string(510, 'x') + "\xe9")},
        {"unpaired high", std::u16string(u"a") + char16_t(0xD83D) + u"b", kFails, kNotHere},
        {"high at the end", std::u16string(u"a") + char16_t(0xD83D), kFails, kNotHere},
        {"unpaired low", std::u16string(u"a") + char16_t(0xDC00), kFails, kNotHere},
    };
    for (const Case& c : cases) {
        // Unknown has already been skipped, so whatever is not Utf8 is held to the 1252 column.
        const Expect& e = page == CodePage::Utf8 ? c.utf8 : c.ansi1252;
        if (!e.applies) continue;
        // Copying units rather than characters lets a lone 0xD83D reach the converter as it is.
        const std::basic_string<TvChar16> in(c.in.begin(), c.in.end());
        char out[UP_NARROW_CAPACITY];
        // Filling with 'z' exposes bytes the converter never wrote; a buffer that happened to hold
        // zeros would pass the checks below.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(up_text_to_narrow(in.c_str(), out), e.ok) << c.name;
        EXPECT_EQ(std::string(out), e.out) << c.name;
        EXPECT_EQ(out[511], '\0') << c.name;
        // The buffer is zeroed first: nothing but zeros after the text, also after a failure.
        for (size_t i = e.out.size(); i < sizeof out; ++i) {
            // ASSERT stops at the first stray byte instead of reporting up to the whole buffer,
            // and ends the remaining cases too.
            ASSERT_EQ(out[i], '\0') << c.name << " at " << i;
        }
    }
}

// Null must look like any other failure to the caller: false, with an empty string in the buffer.
TEST(Text, NullIsAFailedConversion) {
    char out[UP_NARROW_CAPACITY];
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(up_text_to_narrow(nullptr, out));
    EXPECT_EQ(out[0], '\0');
}
}  // namespace
