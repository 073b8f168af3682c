// RealFft on vDSP (Apple platforms), double precision.
//
// vDSP's in-place real transform works on the signal split into even and odd samples and packs
// its spectrum: bin 0 in realp[0], bin N/2 in imagp[0], bins 1 .. N/2-1 in the rest. Its forward
// result is twice the DFT, and its inverse is the unscaled inverse DFT. Forward halves and
// unpacks into the split arrays; Inverse packs them back.
#include <Accelerate/Accelerate.h>

#include <new>
#include <vector>

#include "estimator/real_fft.h"

namespace kestrune::aec {

struct RealFft::Plans {
  FFTSetupD setup = nullptr;
  std::vector<double> time;
  std::vector<double> real;
  std::vector<double> imag;
  // The packed half-length spectrum vDSP transforms in place.
  std::vector<double> packed_real;
  std::vector<double> packed_imag;

  ~Plans() { vDSP_destroy_fftsetupD(setup); }
};

RealFft::RealFft(int log2_length) : length_(1 << log2_length), plans_(new Plans) {
  const auto half = static_cast<size_t>(length_ / 2);
  plans_->time.assign(static_cast<size_t>(length_), 0.0);
  plans_->real.assign(half + 1, 0.0);
  plans_->imag.assign(half + 1, 0.0);
  plans_->packed_real.assign(half, 0.0);
  plans_->packed_imag.assign(half, 0.0);
  // Creating a setup is thread-safe; it is made once and only read afterwards.
  plans_->setup = vDSP_create_fftsetupD(static_cast<vDSP_Length>(log2_length), kFFTRadix2);
  if (plans_->setup == nullptr) throw std::bad_alloc();
}

RealFft::~RealFft() = default;

double* RealFft::time() {
  return plans_->time.data();
}
double* RealFft::real() {
  return plans_->real.data();
}
double* RealFft::imag() {
  return plans_->imag.data();
}

void RealFft::Forward() {
  Plans& p = *plans_;
  const vDSP_Length half = static_cast<vDSP_Length>(length_ / 2);
  DSPDoubleSplitComplex packed{p.packed_real.data(), p.packed_imag.data()};
  vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(p.time.data()), 2, &packed, 1, half);
  vDSP_fft_zripD(p.setup, &packed, 1, static_cast<vDSP_Length>(__builtin_ctz(length_)),
                 kFFTDirection_Forward);
  p.real[0] = 0.5 * p.packed_real[0];
  p.imag[0] = 0.0;
  p.real[half] = 0.5 * p.packed_imag[0];
  p.imag[half] = 0.0;
  for (vDSP_Length k = 1; k < half; ++k) {
    p.real[k] = 0.5 * p.packed_real[k];
    p.imag[k] = 0.5 * p.packed_imag[k];
  }
}

void RealFft::Inverse() {
  Plans& p = *plans_;
  const vDSP_Length half = static_cast<vDSP_Length>(length_ / 2);
  p.packed_real[0] = p.real[0];
  p.packed_imag[0] = p.real[half];
  for (vDSP_Length k = 1; k < half; ++k) {
    p.packed_real[k] = p.real[k];
    p.packed_imag[k] = p.imag[k];
  }
  DSPDoubleSplitComplex packed{p.packed_real.data(), p.packed_imag.data()};
  vDSP_fft_zripD(p.setup, &packed, 1, static_cast<vDSP_Length>(__builtin_ctz(length_)),
                 kFFTDirection_Inverse);
  vDSP_ztocD(&packed, 1, reinterpret_cast<DSPDoubleComplex*>(p.time.data()), 2, half);
}

}  // namespace kestrune::aec
