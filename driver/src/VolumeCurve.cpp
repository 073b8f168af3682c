/*
 * Converts between gain and decibels by 20 * log10(gain) and its inverse, so 0.1 is -20 dB, with
 * -96 dB and gain 0 mapped to each other.
 */
#include "VolumeCurve.h"

#include <algorithm>
#include <cmath>

Float32 ScalarToDecibels(Float32 scalar) {
  if (!std::isfinite(scalar)) return kMinimumDecibels;
  const Float32 s = std::clamp(scalar, 0.0f, 1.0f);
  if (s <= 0.0f) return kMinimumDecibels;
  const Float32 d = 20.0f * std::log10(s);
  if (!std::isfinite(d) || d < kMinimumDecibels) return kMinimumDecibels;
  return std::min(d, kMaximumDecibels);
}

Float32 DecibelsToScalar(Float32 decibels) {
  if (std::isnan(decibels)) return 0.0f;
  const Float32 d = std::clamp(decibels, kMinimumDecibels, kMaximumDecibels);
  // The formula would leave a gain of about 0.000016 here instead of true silence.
  if (d <= kMinimumDecibels) return 0.0f;
  const Float32 s = std::pow(10.0f, d / 20.0f);
  if (!std::isfinite(s)) return 0.0f;
  return std::min(s, 1.0f);
}
