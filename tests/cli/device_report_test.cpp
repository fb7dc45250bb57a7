// TvDescribeDevices on the audio rig: what the report says, how it fills a buffer, and that a
// report made during a playback leaves the playback alone.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/module_fixture.h"
#include "support/rig.h"
#include "support/signal.h"
#include "tonvela.h"

namespace {
using namespace tvtest;
using Clock = std::chrono::steady_clock;

// The report of the moment. Its length can change between the two calls while the server
// settles a default the module just moved (PipeWire's session manager does so a little later), so
// a few tries are allowed.
std::string Report() {
    // At most 20 tries with 50 ms between them, about a second of waiting. If the length never
    // holds still, the result is empty, as it is for an error.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A null buffer with capacity 0 measures: the call returns the length without the
        // terminator, so the buffer below is one byte larger.
        int n = TvDescribeDevices(nullptr, 0);
        if (n < 0) return "";
        std::string text(static_cast<size_t>(n) + 1, '\0');
        int again = TvDescribeDevices(&text[0], n + 1);
        // Equal lengths mean that the second report fitted the buffer completely. The resize then
        // drops the terminator.
        if (again == n) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Widens each char by itself and converts no encoding, so it is right for ASCII paths alone.
std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Two of the tests call StartModule themselves. The buffer test asks for its reports without that
// call.
class DeviceReport : public tvtest::ModuleFixture {
  protected:
    DeviceReport() : ModuleFixture(kOnRig | kStartInTest) {}
};

TEST_F(DeviceReport, KeyLinesComeFirstInOrderAndNameTheRigsDevices) {
    StartModule();
    // The report is returned, never printed.
    ::testing::internal::CaptureStdout();
    std::string r = Report();
    // Ends the capture before the first ASSERT, so an early return cannot leave stdout redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r.empty());
    const char* keys[] = {"endpoint services",
                          "device list",
                          "handset input device",
                          "handset output device",
                          "library input device",
                          "library output device",
                          "system default render endpoint",
                          "system default capture endpoint",
                          "device-choice flags"};
    std::istringstream lines(r);
    std::string line;
    // Reads one line per key, so a missing, extra or swapped line fails at the first key that does
    // not match.
    for (const char* key : keys) {
        ASSERT_TRUE(std::getline(lines, line)) << r;
        EXPECT_EQ(line.rfind(std::string(key) + ": ", 0), 0u) << "expected " << key << ":\n" << r;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "") << "the key lines end with a blank line";
    EXPECT_NE(r.find("endpoint services: reachable\n"), std::string::npos) << r;
    EXPECT_NE(r.find("device list: sound server\n"), std::string::npos) << r;
    EXPECT_EQ(r.find(kDecoyPcm), std::string::npos) << "the decoy pcm is no device:\n" << r;
    for (const char* side :
         {"handset input", "handset output", "library input", "library output"}) {
        std::regex named(std::string("(^|\n)") + side + R"( device: \d+ ")" + kHandsetDevice +
                         R"([^"]*"\n)");
        EXPECT_TRUE(std::regex_search(r, named)) << side << ":\n" << r;
    }
    // With the first flags the choice moves the system defaults away from the handset.
    EXPECT_NE(r.find(std::string("system default render endpoint: ") + kBuiltinSink +
                     " \"Built-in Audio Analog Stereo\"\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(std::string("system default capture endpoint: ") + kBuiltinSource +
                     " \"Built-in Audio Microphone\"\n"),
              std::string::npos)
        << r;
    // Asks the server itself, so that the report's default is compared with the real one and not
    // just with an expected text.
    EXPECT_EQ(DefaultSink(), kBuiltinSink);
    EXPECT_NE(r.find("device-choice flags: 0,0,1,1\n"), std::string::npos) << r;
    EXPECT_NE(r.find(std::string(kHandsetSource) + " "), std::string::npos)
        << "the endpoints are listed:\n"
        << r;
}

TEST_F(DeviceReport, FillsBuffersLikeSnprintfAndRefusesBadArguments) {
    // Measured once the defaults the report's own device choice moves have settled.
    int n = static_cast<int>(Report().size());
    ASSERT_GT(n, 100);
    struct Case {
        int capacity;
        size_t written;  // bytes before the terminator
    };
    // One byte of the capacity goes to the terminator: capacity 1 holds an empty string, 10 holds
    // 9 bytes, and n still cuts off the last byte. The full text needs n + 1.
    const Case cases[] = {{1, 0},
                          {10, 9},
                          {n, static_cast<size_t>(n - 1)},
                          {n + 1, static_cast<size_t>(n)},
                          {n + 50, static_cast<size_t>(n)}};
    for (const Case& c : cases) {
        // The 8 extra bytes keep their '#' unless the call writes past the capacity it was given.
        std::vector<char> buffer(static_cast<size_t>(c.capacity) + 8, '#');
        int got = TvDescribeDevices(buffer.data(), c.capacity);
        // The report is made afresh: allow for a device list that changed meanwhile.
        ASSERT_NEAR(got, n, 8) << c.capacity;
        // A fresh report may be a little shorter than n. With n at 900 and a new length of 896, a
        // large buffer holds 896 bytes, which the minimum allows for.
        EXPECT_EQ(std::string(buffer.data()).size(), std::min<size_t>(c.written, got))
            << c.capacity;
        EXPECT_EQ(buffer[static_cast<size_t>(c.capacity)], '#')
            << "wrote past the capacity " << c.capacity;
    }
    char one[4] = {'#', '#', '#', '#'};
    // A negative capacity is refused and leaves the buffer untouched. A null buffer is refused
    // with a capacity of 10, although with 0 it is the measuring call.
    EXPECT_EQ(TvDescribeDevices(one, -1), -1);
    EXPECT_EQ(one[0], '#');
    EXPECT_EQ(TvDescribeDevices(nullptr, 10), -1);
}

TEST_F(DeviceReport, AReportDuringAPlaybackLeavesItPlayingToItsEnd) {
    StartModule();
    const FixtureInfo& f = FixtureOf(FixtureKind::WavS16Stereo44k);  // 3 s
    std::u16string path = Utf16(FixturePath(f.kind));
    AsyncCapture heard(SinkMonitor(kHandsetSink), 5000);
    int error = 0;
    TvPlayer* player = PhoneOpenSoundFile(path.c_str(), 0, &error, window);
    ASSERT_NE(player, nullptr) << error;
    ASSERT_NE(PhonePlaySoundFile(player), 0);
    Clock::time_point started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Three reports, the first about 500 ms into the 3 s file and the others at least 300 ms
    // apart, so that they fall into the running playback.
    for (int i = 0; i < 3; ++i) {
        std::string r = Report();
        EXPECT_TRUE(std::regex_search(r, std::regex(R"((^|\n)library output device: \d+ ")" +
                                                    std::string(kHandsetSinkDescription) + "\"\n")))
            << r;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    TvMessage m{};
    // Takes the first message waiting in the window, which must be the end of the stream. A
    // message of another kind caused by the reports would fail the check below.
    ASSERT_EQ(TvWindowGetMessage(window, 10000, &m), 1) << "the playback never ended";
    EXPECT_EQ(m.message, static_cast<unsigned>(MsgStreamFinished));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The finish message alone could also come from a playback cut short, so the elapsed time must
    // be near the file's 3 s.
    EXPECT_GT(ms, 2500) << "the playback ended early";
    SignalSummary s = Summarize(heard.Take());
    // The share of sound in the 5000 ms capture gives the milliseconds heard. Longer gaps caused
    // by the reports would pull it below the file's duration.
    EXPECT_NEAR(s.soundFraction * 5000, f.durationMs, 450);
    EXPECT_NEAR(s.hz, f.toneHz, 5);
}

}  // namespace
