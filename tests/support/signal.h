// Measures captured audio: level, dominant frequency, how much of the time had sound.
#pragma once

#include <cstddef>
#include <vector>

namespace tvtest {

// Interleaved float samples (full scale 1.0).
struct Capture {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;

    size_t Frames() const { return channels ? samples.size() / channels : 0; }
    double Ms() const { return rate ? 1000.0 * Frames() / rate : 0; }
    std::vector<float> Channel(int c) const;
    std::vector<float> Mono() const;  // the average of the channels
};

double Rms(const std::vector<float>& x);
// The strongest frequency (Hann window, FFT, interpolated between bins; about 0.1 Hz for a second
// of a clean tone). 0 for silence.
double DominantHz(const std::vector<float>& x, int rate);
// The amplitude of the component at hz (Goertzel): about A for a sine of amplitude A at hz.
double ToneAmplitude(const std::vector<float>& x, int rate, double hz);
// The share of 10 ms windows whose RMS reaches threshold (default -40 dBFS).
double SoundFraction(const std::vector<float>& x, int rate, double threshold = 0.01);

struct SignalSummary {
    double rms = 0;
    double hz = 0;
    double soundFraction = 0;
};
SignalSummary Summarize(const Capture& capture);  // of the mono mix

}  // namespace tvtest
