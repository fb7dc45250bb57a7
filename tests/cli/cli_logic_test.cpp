// The tool's own logic: what it makes of command lines, terminal bytes and paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {
using cli::Key;

// A case passes on the keys of all its reads joined in order, so it fixes what comes out but not
// which Feed call returns it. In the case split as ESC [, then 1;2, then C and a space, the
// sequence ends only in the third read, and the result is still Right, then Space.
TEST(CliKeys, TerminalBytesBecomeKeysAlsoWhenASequenceIsSplit) {
    struct Case {
        std::vector<std::string> reads;  // what each read() returned
        std::vector<Key> keys;
    };
    // An unknown but complete sequence must be swallowed whole: page up gives one Other, with no
    // further keys for its 5 and its tilde.
    const Case cases[] = {
        {{" "}, {Key::Space}},
        {{"q"}, {Key::Quit}},
        {{"Q"}, {Key::Quit}},
        {{"\x1b[C\x1b[D"}, {Key::Right, Key::Left}},
        {{"\x1b[A", "\x1b[B"}, {Key::Up, Key::Down}},
        {{"\x1bOC"}, {Key::Right}},     // application cursor mode
        {{"\x1b[1;5C"}, {Key::Right}},  // with a modifier
        {{"\x1b", "[", "D"}, {Key::Left}},
        {{"\x1b[", "1;2", "C "}, {Key::Right, Key::Space}},
        {{"\x1bx"}, {Key::Other, Key::Other}},  // a lone escape, then a letter
        {{"\x1b[5~"}, {Key::Other}},            // page up: not a key here
        {{"a q"}, {Key::Other, Key::Space, Key::Quit}},
    };
    for (const Case& c : cases) {
        // A new decoder for each case, since it carries an unfinished sequence from one Feed to
        // the next.
        cli::KeyDecoder d;
        std::vector<Key> got;
        std::string shown;
        for (const std::string& r : c.reads) {
            for (Key k : d.Feed(r.data(), r.size())) got.push_back(k);
            shown += r;
        }
        // PrintToString escapes the control bytes, so a failure message does not send raw escape
        // sequences to the terminal.
        EXPECT_EQ(got, c.keys) << testing::PrintToString(shown);
    }
}

TEST(CliText, PathsConvertToUtf16AndInvalidUtf8IsRefused) {
    struct Case {
        std::string utf8;
        bool ok;
        std::u16string utf16;
    };
    // The bell is U+1F514: less 0x10000 that leaves 0xF514, which splits into D83D and DD14. Among
    // the refused, ED A0 80 would decode to U+D800 and F4 90 80 80 to U+110000, one past the last
    // code point.
    const Case cases[] = {
        {"/tmp/ring.wav", true, u"/tmp/ring.wav"},
        {"/tmp/r\xc3\xa9sum\xc3\xa9.mp3", true, u"/tmp/r\u00e9sum\u00e9.mp3"},
        {"\xe2\x82\xac", true, u"\u20ac"},
        {"\xf0\x9f\x94\x94.wav", true, u"\U0001F514.wav"},  // outside the BMP: a surrogate pair
        {"\xc3", false, u""},                               // cut short
        {"\xc0\xaf", false, u""},                           // overlong '/'
        {"\xe0\x80\xaf", false, u""},                       // overlong, three bytes
        {"\xed\xa0\x80", false, u""},                       // a surrogate
        {"\xf4\x90\x80\x80", false, u""},                   // past U+10FFFF
        {"\xff", false, u""},
        {"a\x80", false, u""},  // a lone continuation byte
    };
    for (const Case& c : cases) {
        std::u16string out;
        EXPECT_EQ(cli::Utf8ToUtf16(c.utf8, &out), c.ok) << testing::PrintToString(c.utf8);
        // The output is compared only after a success; what a refusal leaves in it is not fixed
        // here.
        if (c.ok) {
            EXPECT_EQ(out, c.utf16) << testing::PrintToString(c.utf8);
        }
    }
}

TEST(CliArgs, FlagsTakeFourIntegersAndEmptyEntriesKeepTheirFlag) {
    cli::DeviceFlags f;
    ASSERT_TRUE(cli::ParseFlags("1,0,2,-1", &f));
    EXPECT_EQ(f.curInput, 1);
    EXPECT_EQ(f.curOutput, 0);
    EXPECT_EQ(f.defaultInput, 2);
    EXPECT_EQ(f.defaultOutput, -1);
    cli::DeviceFlags g;
    // Three commas make four entries. An empty one leaves its optional unset, which stays distinct
    // from an explicit 0 or -1.
    ASSERT_TRUE(cli::ParseFlags(",1,,", &g));
    EXPECT_FALSE(g.curInput.has_value());
    EXPECT_EQ(g.curOutput, 1);
    EXPECT_FALSE(g.defaultInput.has_value());
    EXPECT_FALSE(g.defaultOutput.has_value());
    for (const char* bad :
         {"", "1,2,3", "1,2,3,4,5", "1,x,0,0", "1.5,0,0,0", "99999999999,0,0,0", "1, 0,0,0"}) {
        cli::DeviceFlags h;
        // Parsing is all or nothing. In "1,x,0,0" the first entry is valid, so storing entries as
        // they are read would turn this 7 into 1 before the refusal.
        h.curInput = 7;
        EXPECT_FALSE(cli::ParseFlags(bad, &h)) << bad;
        EXPECT_EQ(h.curInput, 7) << "a refused --flags changed a flag: " << bad;
    }
}

TEST(CliArgs, OptionsTakeTheirValuesSeparateOrAfterAnEqualsSign) {
    // The second list names the options that take a value. --flags works without being listed and
    // fills p.flags, so only two entries reach p.options. After the bare -- even --odd is
    // positional.
    cli::Parsed p = cli::ParseCommandLine(
        {"ring.wav", "--seek", "1500", "--volume=100", "--flags", "1,,,", "--", "--odd"},
        {"--seek", "--volume"});
    EXPECT_EQ(p.positional, (std::vector<std::string>{"ring.wav", "--odd"}));
    ASSERT_EQ(p.options.size(), 2u);
    EXPECT_EQ(p.options[0], std::make_pair(std::string("--seek"), std::string("1500")));
    EXPECT_EQ(p.options[1], std::make_pair(std::string("--volume"), std::string("100")));
    EXPECT_TRUE(p.hasFlags);
    EXPECT_EQ(p.flags.curInput, 1);
    EXPECT_FALSE(p.help);
    EXPECT_TRUE(cli::ParseCommandLine({"-h"}, {}).help);
    // Negative numbers are values for the command to judge, not options.
    EXPECT_EQ(cli::ParseCommandLine({"-5"}, {}).positional, std::vector<std::string>{"-5"});
    EXPECT_THROW(cli::ParseCommandLine({"--seek"}, {"--seek"}), cli::UsageError);
    EXPECT_THROW(cli::ParseCommandLine({"--loud"}, {"--seek"}), cli::UsageError);
    // A --flags value without its four entries ends as a UsageError, like a missing value or an
    // unknown option.
    EXPECT_THROW(cli::ParseCommandLine({"--flags", "1"}, {}), cli::UsageError);
}

TEST(CliArgs, NumbersAreWholeAndWithinTheirRange) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    // Both bounds are inclusive. A leading plus is accepted, a leading space is not, and the
    // twenty-digit number exceeds even int64_t.
    const Case ints[] = {{"0", true, 0},      {"65535", true, 65535},
                         {"65536", false, 0}, {"-1", false, 0},
                         {"", false, 0},      {"12a", false, 0},
                         {"1e3", false, 0},   {" 5", false, 0},
                         {"+7", true, 7},     {"99999999999999999999", false, 0}};
    for (const Case& c : ints) {
        // No case expects -99, so a success that stored nothing would fail the comparison.
        int64_t v = -99;
        EXPECT_EQ(cli::ParseInt(c.text, 0, 65535, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The limit is in seconds and the result in milliseconds: 2.5 gives 2500. 0.0001 is a tenth of
    // a millisecond and is refused like 0; 90000 is above the limit of 86400.
    const Case seconds[] = {{"1", true, 1000},   {"2.5", true, 2500},  {"0.001", true, 1},
                            {"0", false, 0},     {"0.0001", false, 0}, {"-1", false, 0},
                            {"1.2.3", false, 0}, {".", false, 0},      {"inf", false, 0},
                            {"90000", false, 0}};
    for (const Case& c : seconds) {
        int64_t ms = -99;
        EXPECT_EQ(cli::ParseSeconds(c.text, 86400, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.value) << c.text;
        }
    }
}

TEST(CliText, TheProgressLineFitsItsTerminalAndKeepsItsBarSteady) {
    for (int width : {20, 40, 80, 200}) {
        for (const char* state : {"playing", "paused", "finished"}) {
            std::string line = cli::ProgressLine(61500, 180000, state, width, true);
            // The line must leave the terminal's last column free.
            EXPECT_LE(static_cast<int>(line.size()), width - 1) << width << " " << state;
        }
        // The bar does not move when the state's word changes.
        std::string a = cli::ProgressLine(61500, 180000, "playing", width, true);
        std::string b = cli::ProgressLine(61500, 180000, "paused", width, true);
        // If a width leaves no room for a bar, both searches give npos and still agree.
        EXPECT_EQ(a.find(']'), b.find(']')) << width;
    }
    std::string mid = cli::ProgressLine(90000, 180000, "playing", 80, true);
    size_t open = mid.find('['), close = mid.find(']');
    // The substr below needs a real closing bracket, so the test stops here without one.
    ASSERT_NE(close, std::string::npos) << mid;
    std::string bar = mid.substr(open + 1, close - open - 1);
    size_t filled = std::count(bar.begin(), bar.end(), '#');
    // Half the duration should fill half the bar. The tolerance allows for whole cells: 12 of 25
    // is 0.48.
    EXPECT_NEAR(static_cast<double>(filled) / bar.size(), 0.5, 0.03) << mid;
    EXPECT_NE(mid.find("1:30.0 / 3:00.0  playing"), std::string::npos) << mid;
    // Without a duration, or off a terminal, there is no bar.
    EXPECT_EQ(cli::ProgressLine(5000, -1, "playing", 80, true), "0:05.0  playing");
    // Off a terminal both times stay and only the bar goes, while a duration of -1 drops the total
    // as well.
    EXPECT_EQ(cli::ProgressLine(5000, 9000, "paused", 80, false), "0:05.0 / 0:09.0  paused");
}

}  // namespace
