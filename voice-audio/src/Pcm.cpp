/*
 * Writes the low byte first whatever the machine's byte order: -2 (0xfffe) becomes fe ff.
 */
#include "Pcm.h"

void EncodeSamples(const float* samples, size_t count, uint8_t* bytes) {
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<uint16_t>(EncodeSample(samples[i]));
    bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
}
