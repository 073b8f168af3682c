#pragma once

#include <cmath>
#include <cstdint>

#include "kestrune_aec.h"
#include "processor.h"

namespace kestrune::aec {

// Finite and within [-1, 1]; NaN fails both comparisons, infinities the second.
inline bool ValidSamples(const float* samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (!(std::fabs(samples[i]) <= 1.0f)) return false;
  }
  return true;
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
