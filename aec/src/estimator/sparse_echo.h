#pragma once

#include <cstdint>
#include <vector>

#include "estimator/real_fft.h"

namespace kestrune::aec {

// Removes echo modelled as at most 16 delayed, scaled copies of the render, working on 16 kHz
// frames of 160 samples. It collects history, fits its taps once the render has been active
// (greedy lag selection on FFT correlations, a regularised least-squares solve and a hold-out
// check), and from then on subtracts the fixed echo estimate from every capture sample.
//
// All storage is made by the constructor: Process (and the fit it may run) allocates nothing.
class SparseEcho {
 public:
  static constexpr int kFrameSize = 160;
  static constexpr int kHistorySize = 12000;
  static constexpr int kMaxTaps = 16;
  static constexpr int kMaxDelay = 5600;
  static constexpr int kFitSize = 3200;         // training part, and validation part, of a fit
  static constexpr int kFirstFitFrame = 40;     // frames collected before the first attempt
  static constexpr int kFitRetryFrames = 10;    // frames between attempts
  static constexpr int kActivityWindow = 1600;  // newest render samples tested for activity

  using Matrix = double[kMaxTaps][kMaxTaps + 1];

  // Throws std::bad_alloc when its storage or its transform cannot be set up.
  SparseEcho();
  SparseEcho(const SparseEcho&) = delete;
  SparseEcho& operator=(const SparseEcho&) = delete;

  // Consumes one frame of each conditioned stream and writes kFrameSize output samples, the
  // capture minus the echo estimate limited to [-1, 1].
  void Process(const float* render, const float* capture, float* output);

  // Returns to the just-constructed state: zero histories, no taps, counting from frame 0.
  void Clear();

  int tap_count() const { return tap_count_; }
  int tap_delay(int i) const { return tap_delays_[i]; }
  double tap_gain(int i) const { return tap_gains_[i]; }
  int frame_count() const { return frame_count_; }
  int last_fit_frame() const { return last_fit_frame_; }

  // Gauss-Jordan elimination with partial pivoting of the n x n system in m whose right-hand
  // side is column n; the solution goes to x. Fails on a pivot below 1e-15 or not finite.
  static bool Solve(Matrix& m, int n, double (&x)[kMaxTaps]);

 private:
  void Fit();
  double RecentRenderPower() const;
  // Correlation of the reference with the residual for every lag, into correlation_.
  void Correlate();

  // State.
  std::vector<double> render_history_;
  std::vector<double> capture_history_;
  int32_t write_position_ = 0;
  int32_t frame_count_ = 0;
  int32_t last_fit_frame_ = 0;
  int32_t tap_count_ = 0;
  int32_t tap_delays_[kMaxTaps] = {};
  double tap_gains_[kMaxTaps] = {};

  // Working storage of a fit, overwritten by every fit.
  RealFft fft_;
  std::vector<double> reference_real_;  // spectrum of the render history
  std::vector<double> reference_imag_;
  std::vector<double> render_;          // render history, oldest first
  std::vector<double> capture_;         // newest capture samples, oldest first
  std::vector<double> energy_sums_;     // running sum of squared render
  std::vector<double> segment_energy_;  // energy of each candidate render segment
  std::vector<double> residual_;
  std::vector<double> correlation_;
  std::vector<uint8_t> selected_;  // per lag: already chosen in this fit
};

}  // namespace kestrune::aec
