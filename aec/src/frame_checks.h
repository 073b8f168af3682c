#pragma once

#include <bit>
#include <cstdint>

#include "kestrune_aec.h"
#include "processor.h"

namespace kestrune::aec {

// Finite and within [-1, 1]. Compares the magnitude bits as integers: NaN and infinities have
// larger magnitude bits than 1.0f. No branch in the loop, so it vectorises; it runs on every
// frame.
inline bool ValidSamples(const float* samples, int32_t count) {
  constexpr int32_t kMagnitude = 0x7fffffff;
  constexpr int32_t kOne = 0x3f800000;
  int32_t over = 0;
  for (int32_t i = 0; i < count; ++i) {
    over |= (std::bit_cast<int32_t>(samples[i]) & kMagnitude) > kOne;
  }
  return over == 0;
}

// Negative delays fail as large unsigned values.
inline bool ValidDelay(int32_t delay_ms) {
  return static_cast<uint32_t>(delay_ms) <= 500u;
}

inline Processor* FromHandle(KestruneAecProcessor* handle) {
  return reinterpret_cast<Processor*>(handle);
}

inline KestruneAecProcessor* ToHandle(Processor* processor) {
  return reinterpret_cast<KestruneAecProcessor*>(processor);
}

}  // namespace kestrune::aec
