// The PCM of the wire: mono signed 16-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// x 32768, rounded half away from zero, clamped to [-32768, 32767]; NaN gives 0.
int16_t EncodeSample(float sample);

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
