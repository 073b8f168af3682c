// How fast an echo's delay moves: the echo of talk that was played, found in a capture by
// cross-correlation at several moments of the talk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

// Where `played` (16 kHz) is best heard in `capture` around `at` (samples into `played`, which
// began at `start` in `capture`): the echo's delay in samples, to a fraction by a parabola through
// the peak of the cross-correlation over one second.
inline double EchoLagAt(const std::vector<float>& capture, size_t start,
                        const std::vector<float>& played, size_t at) {
  constexpr size_t kWindow = 16000, kMaxLag = 4800;
  std::vector<double> score(kMaxLag);
  for (size_t lag = 0; lag < kMaxLag; ++lag) {
    double dot = 0;
    for (size_t i = at; i < at + kWindow && start + i + lag < capture.size(); ++i)
      dot += double(played[i]) * capture[start + i + lag];
    score[lag] = dot;
  }
  const size_t peak = size_t(std::max_element(score.begin(), score.end()) - score.begin());
  if (peak == 0 || peak + 1 == kMaxLag) return double(peak);
  const double left = score[peak - 1], mid = score[peak], right = score[peak + 1];
  const double curve = left - 2 * mid + right;
  return double(peak) + (curve < 0 ? 0.5 * (left - right) / curve : 0.0);
}

// How fast the echo's delay moved while the talk played, in parts per million of elapsed time:
// the slope of the delay found in four one-second windows, fitted by least squares.
inline double EchoDriftPpm(const std::vector<float>& capture, size_t start,
                           const std::vector<float>& played) {
  double sum_t = 0, sum_lag = 0, sum_tt = 0, sum_tlag = 0;
  const double at_seconds[] = {1.0, 3.0, 5.0, 6.5};
  for (double t : at_seconds) {
    const double lag = EchoLagAt(capture, start, played, size_t(t * 16000));
    sum_t += t, sum_lag += lag, sum_tt += t * t, sum_tlag += t * lag;
  }
  const double n = std::size(at_seconds);
  const double slope = (n * sum_tlag - sum_t * sum_lag) / (n * sum_tt - sum_t * sum_t);
  return slope / 16000 * 1e6;  // samples a second, as a share of a second's samples
}
