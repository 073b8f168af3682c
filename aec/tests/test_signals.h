/*
 * Generates the test signals as plain functions of their arguments, so that a test gets the same
 * samples each time. PseudoSpeech makes a far end, ThroughRoom turns it into the echo a microphone
 * would pick up, and Energy measures the result. Rates are in Hz and signals are float vectors
 * around full scale 1.0.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kestrune::aec::testing {

inline std::vector<float> Sine(double freq_hz, double amplitude, int rate, int samples) {
  std::vector<float> out(samples);
  for (int i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * i / rate));
  }
  return out;
}

// A deterministic speech-like signal: a voiced tone with a gliding pitch and its harmonics,
// shaped into syllables of about 200 ms, plus a little breath noise.
inline std::vector<float> PseudoSpeech(int rate, int samples, uint32_t seed, double level = 0.3) {
  std::vector<float> out(samples);
  uint32_t state = seed * 2654435761u + 1u;
  double phase = 0.0;
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The pitch glides between 80 and 160 Hz; seed 3 makes it do so 3.7 times a second.
    const double pitch = 120.0 + 40.0 * std::sin(2.0 * std::numbers::pi * (0.7 + seed % 5) * t);
    // The phase is summed step by step because the pitch changes; multiplying the current pitch by
    // the time would make it jump.
    phase += 2.0 * std::numbers::pi * pitch / rate;
    double voiced = 0.0;
    for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
    // Clipping a 2.5 Hz sine at zero gives 200 ms of sound, then 200 ms of silence.
    const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 2.5 * t + seed));
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits scale to 0 up to 1, and the shift centres them on zero.
    const double noise = (static_cast<double>(state >> 8) / (1u << 24)) - 0.5;
    out[i] = static_cast<float>(level * syllable * (0.5 * voiced + 0.1 * noise));
  }
  return out;
}

// The far end heard through a room: a delayed, decaying train of reflections.
inline std::vector<float> ThroughRoom(const std::vector<float>& far, int rate, double delay_ms,
                                      double gain) {
  const int delay = static_cast<int>(delay_ms * rate / 1000.0);
  // At 16 kHz these are 0, 32, 69, 114 and 177 samples after the main delay.
  const int taps[] = {0, rate / 500, rate / 230, rate / 140, rate / 90};
  const double gains[] = {1.0, 0.5, 0.3, 0.18, 0.1};
  std::vector<float> out(far.size(), 0.0f);
  for (size_t i = 0; i < far.size(); ++i) {
    double acc = 0.0;
    for (int k = 0; k < 5; ++k) {
      // Signed, so that samples before the first arrival come out negative and are skipped.
      const long j = static_cast<long>(i) - delay - taps[k];
      if (j >= 0) acc += gains[k] * far[j];
    }
    out[i] = static_cast<float>(gain * acc);
  }
  return out;
}

inline double Energy(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

}  // namespace kestrune::aec::testing
