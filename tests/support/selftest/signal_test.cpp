// The measurements every rig test relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/signal.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

// Makes rate * seconds samples, so 0.5 s at 44100 Hz gives 22050. The nonzero phase keeps the tone
// from starting at a zero crossing.
std::vector<float> Sine(double hz, int rate, double seconds, double amplitude = 0.5,
                        double phase = 0.3) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate + phase));
    return x;
}

struct ToneCase {
    double hz;
    int rate;
    double seconds;
    double tolerance;
};

class DominantHzCase : public ::testing::TestWithParam<ToneCase> {};

TEST_P(DominantHzCase, FindsTheTone) {
    const ToneCase& c = GetParam();
    std::vector<float> x = Sine(c.hz, c.rate, c.seconds);
    EXPECT_NEAR(tvtest::DominantHz(x, c.rate), c.hz, c.tolerance);
}

// The 0.1 s case has 4800 samples, padded to 65536, so 1234.5 Hz falls at bin 1685.5, halfway
// between two; hence its wider tolerance.
INSTANTIATE_TEST_SUITE_P(
    Tones, DominantHzCase,
    ::testing::Values(ToneCase{440, 48000, 1.0, 0.5}, ToneCase{1000, 48000, 1.0, 0.5},
                      ToneCase{600, 44100, 0.5, 0.5}, ToneCase{500, 8000, 1.0, 0.5},
                      // between bins, short capture
                      ToneCase{1234.5, 48000, 0.1, 2.0}, ToneCase{2700, 48000, 1.5, 0.5}));

TEST(DominantHz, TheLouderOfTwoTonesWins) {
    std::vector<float> a = Sine(440, 48000, 1, 0.4), b = Sine(1000, 48000, 1, 0.1);
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    EXPECT_NEAR(tvtest::DominantHz(a, 48000), 440, 0.5);
}

TEST(DominantHz, IgnoresAnOffsetAndReportsSilenceAsZero) {
    std::vector<float> x = Sine(700, 48000, 1, 0.2);
    // The offset is larger than the tone's amplitude of 0.2, so the lowest bins would win if the
    // mean were not removed first.
    for (float& v : x) v += 0.5f;  // unsigned-style offset
    EXPECT_NEAR(tvtest::DominantHz(x, 48000), 700, 0.5);
    EXPECT_EQ(tvtest::DominantHz(std::vector<float>(48000, 0.0f), 48000), 0);
    EXPECT_EQ(tvtest::DominantHz({}, 48000), 0);
}

TEST(Level, RmsAndToneAmplitudeOfASine) {
    std::vector<float> x = Sine(440, 48000, 1, 0.5);
    // A sine's RMS is its amplitude over the square root of 2, here about 0.354.
    EXPECT_NEAR(tvtest::Rms(x), 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(tvtest::ToneAmplitude(x, 48000, 440), 0.5, 0.01);
    EXPECT_LT(tvtest::ToneAmplitude(x, 48000, 600), 0.01);
}

TEST(SoundFraction, CountsTheLoudPart) {
    std::vector<float> x = Sine(440, 48000, 0.3, 0.5);
    x.resize(48000, 0.0f);  // 300 ms of tone in one second
    // The tone fills 30 of the 100 windows; the tolerance lets one window at the edge go either
    // way.
    EXPECT_NEAR(tvtest::SoundFraction(x, 48000), 0.3, 0.011);
    // Quieter than the threshold counts as silence.
    EXPECT_EQ(tvtest::SoundFraction(Sine(440, 48000, 1, 0.005), 48000), 0);
}

TEST(Capture, ChannelsAndMonoMix) {
    tvtest::Capture c;
    c.rate = 1000;
    c.channels = 2;
    // Three stereo frames: (1, 0), (0.5, -0.5) and (0, 1). At 1000 Hz they last 3 ms, and the
    // middle one cancels out in the mono mix.
    c.samples = {1, 0, 0.5f, -0.5f, 0, 1};
    EXPECT_EQ(c.Frames(), 3u);
    EXPECT_DOUBLE_EQ(c.Ms(), 3.0);
    EXPECT_EQ(c.Channel(1), (std::vector<float>{0, -0.5f, 1}));
    EXPECT_EQ(c.Mono(), (std::vector<float>{0.5f, 0, 0.5f}));
    // Channels count from 0, so 2 is out of range and gives an empty result.
    EXPECT_TRUE(c.Channel(2).empty());
}
}  // namespace
