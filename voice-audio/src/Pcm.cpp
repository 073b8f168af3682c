#include "Pcm.h"

#include <cmath>

int16_t EncodeSample(float sample) {
  const double scaled = std::round(static_cast<double>(sample) * 32768.0);  // half away from 0
  if (!(scaled > -32768.0)) return scaled <= -32768.0 ? -32768 : 0;         // NaN: silence
  if (scaled >= 32767.0) return 32767;
  return static_cast<int16_t>(scaled);
}

void EncodeSamples(const float* samples, size_t count, uint8_t* bytes) {
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<uint16_t>(EncodeSample(samples[i]));
    bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
}
