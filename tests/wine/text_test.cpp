// UTF-16 to the ANSI code page (the lane runs with code page 1252).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "port/text.h"

namespace {
// Converts UTF-16 strings into a fixed buffer and compares the result, the text and the bytes
// behind it. The buffer is filled with a visible letter beforehand, so a byte the conversion left
// alone shows up as a failure.
TEST(WinText, ToTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "expects code page 1252, have " << GetACP();
    struct Case {
        const char* name;
        std::wstring in;
        bool ok;
        std::string out;
    };
    // 511 bytes and the terminator fit, 512 do not. A character the code page lacks becomes "?"
    // and still counts as success. The "ber" literal stands apart because its "be" would otherwise
    // be read as part of the hex escape.
    const Case cases[] = {
        {"handset name", L"QUIVEK USB PHONE", true, "QUIVEK USB PHONE"},
        {"empty", L"", true, ""},
        {"latin", L"caf\u00e9 \u00fcber", true,
         "caf\xe9 \xfc"
         "ber"},
        {"euro sign", L"5\u20ac", true, "5\x80"},
        {"outside the code page", L"\u97f3x", true, "?x"},
        {"exactly 511 bytes", std::wstring(511, L'x'), true, std::string(511, 'x')},
        {"512 bytes", std::wstring(512, L'x'), false, ""},
        {"far too long", std::wstring(4000, L'y'), false, ""},
    };
    for (const Case& c : cases) {
        char out[UP_NARROW_CAPACITY];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(up_text_to_narrow(c.in.c_str(), out), c.ok) << c.name;
        EXPECT_EQ(std::string(out), c.out) << c.name;
        // Failure leaves the whole buffer zeroed, also where a part was written.
        for (size_t i = c.out.size(); i < sizeof out; ++i) {
            ASSERT_EQ(out[i], '\0') << c.name << " at " << i;
        }
    }
}

TEST(WinText, NullIsAFailedConversion) {
    char out[UP_NARROW_CAPACITY];
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(up_text_to_narrow(nullptr, out));
    EXPECT_EQ(out[0], '\0');
}
}  // namespace
