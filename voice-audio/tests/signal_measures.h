// Measures of the 16-bit PCM the helper writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

// Decodes little-endian byte pairs into floats from -1 up to just under 1 and measures stretches
// of them by sample index, with `to` excluded. The bytes 0x00 0x40 give 16384 / 32768 = 0.5; an
// odd last byte is dropped.
inline std::vector<float> Samples(const std::string& pcm) {
  std::vector<float> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<uint8_t>(pcm[2 * i]);
    const auto high = static_cast<uint8_t>(pcm[2 * i + 1]);
    samples[i] = static_cast<float>(static_cast<int16_t>(low | high << 8)) / 32768.0f;
  }
  return samples;
}

inline double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += double(x[i]) * x[i];
  // Samples past the end count as silence: the divisor stays the full window length.
  return std::sqrt(sum / double(to > from ? to - from : 1));
}

// The amplitude of the component at `frequency` (one Fourier bin).
inline double ToneAmplitude(const std::vector<float>& x, size_t from, size_t to, double frequency,
                            double rate) {
  double re = 0, im = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * frequency * double(i) / rate;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  // A sine of amplitude A sums to about A * N / 2 over N samples, hence the factor 2.
  return 2 * std::hypot(re, im) / double(to - from);
}
