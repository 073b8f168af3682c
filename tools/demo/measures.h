// Measures of 16-bit PCM for the demo's table.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kestrune::demo {

// RMS level in dB relative to full scale of samples [from, to), -120 for silence.
inline double LevelDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && i < x.size(); ++i, ++n) sum += double(x[i]) * x[i];
  if (n == 0 || sum == 0) return -120.0;
  return 10 * std::log10(sum / double(n) / (32768.0 * 32768.0));
}

// The level in dB relative to full scale of the component at `frequency`.
inline double ToneDb(const std::vector<int16_t>& x, double frequency, double rate) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * frequency * double(i) / rate;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  const double amplitude = 2 * std::hypot(re, im) / double(x.empty() ? 1 : x.size()) / 32768.0;
  return amplitude > 0 ? 20 * std::log10(amplitude) : -120.0;
}

}  // namespace kestrune::demo
