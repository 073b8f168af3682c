// The volume controls' curves between the linear gain (0..1) and decibels (-96..0).
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

inline constexpr Float32 kMinimumDecibels = -96.0f;
inline constexpr Float32 kMaximumDecibels = 0.0f;

// -96 dB stands for silence (gain 0); a non-finite scalar also gives -96.
Float32 ScalarToDecibels(Float32 scalar);

// -96 dB and below give 0; the result is at most 1. A non-finite value gives 0.
Float32 DecibelsToScalar(Float32 decibels);
