#include "estimator/sparse_echo.h"

#include <algorithm>
#include <cmath>

#include "estimator/best_lag.h"

namespace kestrune::aec {
namespace {

constexpr int kLog2FftSize = 14;  // 16384 points hold 8800 render samples without wrap-around
constexpr int kLags = SparseEcho::kMaxDelay + 1;
constexpr int kCaptureSpan = 2 * SparseEcho::kFitSize;  // training + validation
constexpr int kReferenceSpan = SparseEcho::kMaxDelay + SparseEcho::kFitSize;  // R[0..8799]

constexpr double kActivityThreshold = 1e-7;
constexpr double kSilentCapture = 1e-7;
constexpr double kCandidateShare = 0.02;
constexpr double kCandidateFloor = 1e-9;
constexpr double kStopShare = 3e-4;
constexpr double kRegularisation = 1e-6;
constexpr double kRegularisationFloor = 1e-9;
constexpr double kMaxGainSum = 3.0;
constexpr double kSilentValidation = 1e-9;
constexpr double kMaxResidualShare = 0.01;  // at least 20 dB removed on unseen audio
constexpr double kPivotFloor = 1e-15;

static_assert(SparseEcho::kFitSize % 4 == 0);

// Four running sums instead of one: the additions no longer wait on each other, so the loop
// vectorises. n is a multiple of 4 here.
double Dot(const double* a, const double* b, int n) {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < n; i += 4) {
    for (int k = 0; k < 4; ++k) sum[k] += a[i + k] * b[i + k];
  }
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// out[n] = capture[n] - sum of gains[i] x render[lags[i] + n], for kFitSize samples; one tap at
// a time, so each pass vectorises.
void SubtractTaps(const double* capture, const double* render, const int* lags, const double* gains,
                  int count, double* out) {
  std::copy(capture, capture + SparseEcho::kFitSize, out);
  for (int i = 0; i < count; ++i) {
    const double gain = gains[i];
    const double* segment = render + lags[i];
    for (int n = 0; n < SparseEcho::kFitSize; ++n) out[n] -= gain * segment[n];
  }
}

}  // namespace

SparseEcho::SparseEcho()
    : render_history_(kHistorySize, 0.0),
      capture_history_(kHistorySize, 0.0),
      fft_(kLog2FftSize),
      reference_real_(static_cast<size_t>(fft_.bins()), 0.0),
      reference_imag_(static_cast<size_t>(fft_.bins()), 0.0),
      render_(kHistorySize, 0.0),
      capture_(kCaptureSpan, 0.0),
      energy_sums_(kReferenceSpan + 1, 0.0),
      segment_energy_(kLags, 0.0),
      residual_(kFitSize, 0.0),
      correlation_(kLags, 0.0),
      selected_(kLags, 0) {}

void SparseEcho::Clear() {
  std::fill(render_history_.begin(), render_history_.end(), 0.0);
  std::fill(capture_history_.begin(), capture_history_.end(), 0.0);
  write_position_ = 0;
  frame_count_ = 0;
  last_fit_frame_ = 0;
  tap_count_ = 0;
}

double SparseEcho::RecentRenderPower() const {
  double sum = 0.0;
  for (int i = 1; i <= kActivityWindow; ++i) {
    const double x = render_history_[(write_position_ - i + kHistorySize) % kHistorySize];
    sum += x * x;
  }
  return sum / kActivityWindow;
}

void SparseEcho::Process(const float* render, const float* capture, float* output) {
  if (tap_count_ <= 0 && frame_count_ >= kFirstFitFrame &&
      frame_count_ - last_fit_frame_ >= kFitRetryFrames) {
    // A quiet render records no attempt, so the test repeats on the next frame.
    if (RecentRenderPower() > kActivityThreshold) {
      Fit();
      last_fit_frame_ = frame_count_;
    }
  }
  for (int j = 0; j < kFrameSize; ++j) {
    render_history_[write_position_] = render[j];
    capture_history_[write_position_] = capture[j];
    double estimate = 0.0;
    for (int k = 0; k < tap_count_; ++k) {
      const int slot = (write_position_ - tap_delays_[k] + kHistorySize) % kHistorySize;
      estimate += tap_gains_[k] * render_history_[slot];
    }
    double y = static_cast<double>(capture[j]) - estimate;
    if (y > 1.0) y = 1.0;
    if (y < -1.0) y = -1.0;
    output[j] = static_cast<float>(y);
    write_position_ = (write_position_ + 1) % kHistorySize;
  }
  ++frame_count_;
}

void SparseEcho::Correlate() {
  // c[L] = sum over n of R[L + n] * W[n], as the inverse transform of reference x conj(residual).
  double* time = fft_.time();
  std::copy(residual_.begin(), residual_.end(), time);
  std::fill(time + kFitSize, time + fft_.length(), 0.0);
  fft_.Forward();
  double* re = fft_.real();
  double* im = fft_.imag();
  for (int i = 0; i < fft_.bins(); ++i) {
    const double a = reference_real_[i];
    const double b = reference_imag_[i];
    const double c = re[i];
    const double d = im[i];
    re[i] = a * c + b * d;
    im[i] = b * c - a * d;
  }
  fft_.Inverse();
  const double scale = 1.0 / fft_.length();
  for (int lag = 0; lag < kLags; ++lag) correlation_[lag] = time[lag] * scale;
}

void SparseEcho::Fit() {
  // P, the slot of the oldest sample.
  const int p = write_position_;
  double* r = render_.data();
  double* c = capture_.data();
  for (int n = 0; n < kHistorySize; ++n) r[n] = render_history_[(p + n) % kHistorySize];
  // C[n] shares its slot with R[kMaxDelay + n]; a tap at lag L pairs C[n] with R[L + n] and has
  // the delay kMaxDelay - L.
  for (int n = 0; n < kCaptureSpan; ++n) {
    c[n] = capture_history_[(p + kMaxDelay + n) % kHistorySize];
  }

  const double train_energy = Dot(c, c, kFitSize);
  if (train_energy < kSilentCapture) return;

  double* sums = energy_sums_.data();
  sums[0] = 0.0;
  for (int m = 0; m < kReferenceSpan; ++m) sums[m + 1] = sums[m] + r[m] * r[m];
  double max_energy = 0.0;
  for (int lag = 0; lag < kLags; ++lag) {
    segment_energy_[lag] = sums[lag + kFitSize] - sums[lag];
    max_energy = std::max(max_energy, segment_energy_[lag]);
  }
  const double threshold = std::max(kCandidateShare * max_energy, kCandidateFloor);

  double* time = fft_.time();
  std::copy(r, r + kReferenceSpan, time);
  std::fill(time + kReferenceSpan, time + fft_.length(), 0.0);
  fft_.Forward();
  std::copy(fft_.real(), fft_.real() + fft_.bins(), reference_real_.begin());
  std::copy(fft_.imag(), fft_.imag() + fft_.bins(), reference_imag_.begin());

  std::copy(c, c + kFitSize, residual_.begin());
  std::fill(selected_.begin(), selected_.end(), 0);

  int lags[kMaxTaps] = {};
  double gains[kMaxTaps] = {};
  double gram[kMaxTaps][kMaxTaps] = {};  // dot products of the selected render segments
  double target[kMaxTaps] = {};          // their dot products with the capture
  int count = 0;                         // lags whose gains are solved

  while (count < kMaxTaps) {
    Correlate();
    const LagChoice best =
        BestLag(correlation_.data(), segment_energy_.data(), selected_.data(), kLags, threshold);
    if (best.lag < 0 || kStopShare * train_energy > best.score) {
      // Nothing worth a tap: fit with the taps solved so far, if any.
      if (count == 0) return;
      break;
    }

    const int k = count + 1;
    lags[count] = best.lag;
    selected_[best.lag] = 1;
    const double* segment = r + best.lag;
    for (int i = 0; i < k; ++i) {
      gram[i][count] = gram[count][i] = Dot(r + lags[i], segment, kFitSize);
    }
    target[count] = Dot(segment, c, kFitSize);

    Matrix system = {};
    double trace = 0.0;
    for (int i = 0; i < k; ++i) trace += gram[i][i];
    const double lambda = std::max(kRegularisation * trace / k, kRegularisationFloor);
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) system[i][j] = gram[i][j];
      system[i][i] += lambda;
      system[i][k] = target[i];
    }
    double solved[kMaxTaps] = {};
    // A singular or non-finite system abandons the whole fit.
    if (!Solve(system, k, solved)) return;
    std::copy(solved, solved + k, gains);
    count = k;

    SubtractTaps(c, r, lags, gains, count, residual_.data());
  }

  double gain_sum = 0.0;
  for (int i = 0; i < count; ++i) gain_sum += std::fabs(gains[i]);
  if (!std::isfinite(gain_sum) || gain_sum > kMaxGainSum) return;

  // The hold-out part: capture and render from kFitSize samples on.
  SubtractTaps(c + kFitSize, r + kFitSize, lags, gains, count, residual_.data());
  const double validation_energy = Dot(c + kFitSize, c + kFitSize, kFitSize);
  const double residual_energy = Dot(residual_.data(), residual_.data(), kFitSize);
  if (validation_energy < kSilentValidation) return;
  if (residual_energy > kMaxResidualShare * validation_energy) return;

  for (int i = 0; i < count; ++i) {
    tap_delays_[i] = kMaxDelay - lags[i];
    tap_gains_[i] = gains[i];
  }
  tap_count_ = count;
}

bool SparseEcho::Solve(Matrix& m, int n, double (&x)[kMaxTaps]) {
  if (n <= 0) return true;
  if (n > kMaxTaps) return false;
  for (int l = 0; l < n; ++l) {
    int pivot = l;
    for (int row = l + 1; row < n; ++row) {
      if (std::fabs(m[row][l]) > std::fabs(m[pivot][l])) pivot = row;
    }
    const double magnitude = std::fabs(m[pivot][l]);
    if (!std::isfinite(magnitude) || magnitude < kPivotFloor) return false;
    if (pivot != l) {
      for (int col = 0; col <= kMaxTaps; ++col) std::swap(m[pivot][col], m[l][col]);
    }
    const double divisor = m[l][l];
    for (int col = l; col <= n; ++col) m[l][col] /= divisor;
    for (int row = 0; row < n; ++row) {
      if (row == l) continue;
      const double factor = m[row][l];
      for (int col = l; col <= n; ++col) m[row][col] -= factor * m[l][col];
    }
  }
  for (int i = 0; i < n; ++i) x[i] = m[i][n];
  return true;
}

}  // namespace kestrune::aec
