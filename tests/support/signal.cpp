/*
 * Turns captured samples into a few numbers that tests can compare. Summarize mixes a capture down
 * to mono and passes that one signal to Rms, DominantHz and SoundFraction; ToneAmplitude is for
 * callers that already know the frequency. The functions keep no state, and empty input gives 0 or
 * an empty vector.
 */
#include "support/signal.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tvtest {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSilentRms = 1e-4;
constexpr size_t kMinFft = 1 << 16;  // zero padding keeps bins narrow for short captures
// Bounds the work: at 48000 Hz only about the first 10.9 s of a recording are analysed.
constexpr size_t kMaxFft = 1 << 19;

// In-place radix-2 transform; the size must be a power of two, which DominantHz ensures. The first
// loop puts the elements in bit-reversed order, and the second merges blocks of 2, 4, 8 and so on
// up to n.
void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Swapping only when i < j handles each pair once; a second swap would undo the first.
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}
}  // namespace

std::vector<float> Capture::Channel(int c) const {
    std::vector<float> out;
    if (c < 0 || c >= channels) return out;
    out.reserve(Frames());
    for (size_t i = static_cast<size_t>(c); i < samples.size(); i += channels)
        out.push_back(samples[i]);
    return out;
}

std::vector<float> Capture::Mono() const {
    // Frames() drops an incomplete last frame and is 0 without channels, so the division below
    // never sees zero channels.
    std::vector<float> out(Frames());
    for (size_t f = 0; f < out.size(); ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out[f] = static_cast<float>(sum / channels);
    }
    return out;
}

double Rms(const std::vector<float>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

double DominantHz(const std::vector<float>& x, int rate) {
    // The RMS check comes before the mean is removed, so a constant offset alone does not count as
    // silence here.
    if (x.size() < 16 || rate <= 0 || Rms(x) < kSilentRms) return 0;
    const size_t len = std::min(x.size(), kMaxFft);
    // 48000 samples fit in 65536; 72000 need 131072. As len is at most kMaxFft, n never exceeds
    // it.
    size_t n = kMinFft;
    while (n < len) n <<= 1;
    double mean = 0;
    for (size_t i = 0; i < len; ++i) mean += x[i];
    mean /= static_cast<double>(len);
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < len; ++i) {
        double hann = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / (len - 1));
        a[i] = (x[i] - mean) * hann;
    }
    Fft(a);
    // Bin 0 is skipped and the search stops before n / 2, so both neighbours of the peak exist for
    // the interpolation.
    size_t peak = 1;
    for (size_t k = 2; k < n / 2; ++k)
        if (std::norm(a[k]) > std::norm(a[peak])) peak = k;
    // Parabolic interpolation on log magnitudes.
    double l = std::log(std::abs(a[peak - 1]) + 1e-30), c = std::log(std::abs(a[peak]) + 1e-30),
           r = std::log(std::abs(a[peak + 1]) + 1e-30);
    double denom = l - 2 * c + r;
    double offset = denom != 0 ? 0.5 * (l - r) / denom : 0;
    // For 1000 Hz at 48000 Hz and n = 65536, the peak is bin 1365 and the offset about 0.33.
    return (static_cast<double>(peak) + offset) * rate / static_cast<double>(n);
}

double ToneAmplitude(const std::vector<float>& x, int rate, double hz) {
    if (x.empty() || rate <= 0) return 0;
    const double coeff = 2 * std::cos(2 * kPi * hz / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Rounding can push power slightly below zero, which would make the square root NaN.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double SoundFraction(const std::vector<float>& x, int rate, double threshold) {
    // 480 samples at 48000 Hz; rates under 100 still get one sample, so the loop always advances.
    const size_t window = static_cast<size_t>(std::max(1, rate / 100));
    size_t windows = 0, loud = 0;
    // Only full windows count: a shorter remainder is ignored, and input under one window gives 0.
    for (size_t start = 0; start + window <= x.size(); start += window) {
        double sum = 0;
        for (size_t i = start; i < start + window; ++i) sum += static_cast<double>(x[i]) * x[i];
        ++windows;
        loud += std::sqrt(sum / static_cast<double>(window)) >= threshold;
    }
    return windows ? static_cast<double>(loud) / static_cast<double>(windows) : 0;
}

SignalSummary Summarize(const Capture& capture) {
    std::vector<float> mono = capture.Mono();
    return {Rms(mono), DominantHz(mono, capture.rate), SoundFraction(mono, capture.rate)};
}

}  // namespace tvtest
