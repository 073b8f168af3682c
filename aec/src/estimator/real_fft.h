#pragma once

#include <memory>

namespace kestrune::aec {

// Transform of a real signal of 2^log2_length points to its non-negative frequency bins and
// back, unscaled in both directions: Inverse(Forward(x)) gives length() * x.
//
// The object owns its buffers so that a platform implementation can prepare everything once;
// Forward and Inverse allocate nothing. One implementation file per platform provides the
// members below (FFTW on Linux).
class RealFft {
 public:
  // Throws std::bad_alloc when the buffers or the transform setup cannot be made.
  explicit RealFft(int log2_length);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int length() const { return length_; }
  int bins() const { return length_ / 2 + 1; }

  // length() samples in the time domain.
  double* time();
  // bins() entries each: real and imaginary parts of the spectrum.
  double* real();
  double* imag();

  // time() -> real(), imag(). time() is left unchanged.
  void Forward();
  // real(), imag() -> time(). The spectrum is not preserved.
  void Inverse();

 private:
  struct Plans;
  int length_;
  std::unique_ptr<Plans> plans_;
};

}  // namespace kestrune::aec
