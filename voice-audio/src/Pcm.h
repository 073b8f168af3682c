// The PCM of the wire: mono signed 16-bit little-endian.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// x 32768, rounded half away from zero, clamped to [-32768, 32767]; NaN gives 0. Inline, so the
// frame loop calls no function per sample.
inline int16_t EncodeSample(float sample) {
  // A float times 2^15 is exact in double precision and has at most 24 significant bits, so
  // adding a half with its sign rounds nothing, and truncating it rounds half away from zero.
  // Branch-free but for the NaN test, so the frame loop vectorizes and calls no library function.
  const double scaled = static_cast<double>(sample) * 32768.0;
  double rounded = scaled + std::copysign(0.5, scaled);
  rounded = rounded < 32767.0 ? rounded : 32767.0;
  rounded = rounded > -32768.0 ? rounded : -32768.0;
  return scaled == scaled ? static_cast<int16_t>(static_cast<int32_t>(rounded)) : 0;  // NaN: 0
}

// x 2^-15.
inline float DecodeSample(int16_t sample) {
  return static_cast<float>(sample) * (1.0f / 32768.0f);
}

// Encodes count samples into 2 x count little-endian bytes.
void EncodeSamples(const float* samples, size_t count, uint8_t* bytes);

// Decodes the little-endian sample at bytes[0..1].
inline float DecodeSampleAt(const uint8_t* bytes) {
  return DecodeSample(static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8))));
}
