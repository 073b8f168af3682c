#pragma once

#include <cstdint>

namespace kestrune::aec {

struct LagChoice {
  int lag = -1;  // -1: no candidate removes any energy
  double score = 0.0;
};

// The lag whose single tap would remove the most residual energy, correlation^2 / energy, among
// the lags not yet selected whose segment energy exceeds threshold. The scan runs upward and
// takes a lag only when its score is strictly greater, so ties keep the lowest lag (the longest
// delay) and a score of 0 is never chosen.
inline LagChoice BestLag(const double* correlation, const double* energy, const uint8_t* selected,
                         int lags, double threshold) {
  LagChoice best;
  for (int lag = 0; lag < lags; ++lag) {
    if (selected[lag] != 0 || !(energy[lag] > threshold)) continue;
    const double score = correlation[lag] * correlation[lag] / energy[lag];
    if (score > best.score) {
      best.score = score;
      best.lag = lag;
    }
  }
  return best;
}

}  // namespace kestrune::aec
