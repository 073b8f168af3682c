// RealFft on FFTW, double precision, with split real and imaginary spectrum arrays.
#include <fftw3.h>

#include <mutex>
#include <new>

#include "estimator/real_fft.h"

namespace kestrune::aec {
namespace {

// FFTW's planner keeps global state; making and destroying plans is serialised here so that
// processors can be created and destroyed on several threads at once. Executing a plan is
// thread-safe and needs no lock.
std::mutex& PlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

struct RealFft::Plans {
  double* time = nullptr;
  double* real = nullptr;
  double* imag = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;

  ~Plans() {
    {
      std::lock_guard<std::mutex> lock(PlannerMutex());
      if (forward != nullptr) fftw_destroy_plan(forward);
      if (inverse != nullptr) fftw_destroy_plan(inverse);
    }
    fftw_free(time);
    fftw_free(real);
    fftw_free(imag);
  }
};

RealFft::RealFft(int log2_length) : length_(1 << log2_length), plans_(new Plans) {
  const int bins = length_ / 2 + 1;
  plans_->time = fftw_alloc_real(static_cast<size_t>(length_));
  plans_->real = fftw_alloc_real(static_cast<size_t>(bins));
  plans_->imag = fftw_alloc_real(static_cast<size_t>(bins));
  if (plans_->time == nullptr || plans_->real == nullptr || plans_->imag == nullptr) {
    throw std::bad_alloc();
  }
  fftw_iodim dim{length_, 1, 1};
  {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    // FFTW_ESTIMATE picks the same algorithm on every run, so results are reproducible, and
    // does not touch the arrays while planning.
    plans_->forward = fftw_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, plans_->time, plans_->real,
                                                   plans_->imag, FFTW_ESTIMATE);
    plans_->inverse = fftw_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, plans_->real, plans_->imag,
                                                   plans_->time, FFTW_ESTIMATE);
  }
  if (plans_->forward == nullptr || plans_->inverse == nullptr) throw std::bad_alloc();
  for (int i = 0; i < length_; ++i) plans_->time[i] = 0.0;
  for (int i = 0; i < bins; ++i) plans_->real[i] = plans_->imag[i] = 0.0;
}

RealFft::~RealFft() = default;

double* RealFft::time() {
  return plans_->time;
}
double* RealFft::real() {
  return plans_->real;
}
double* RealFft::imag() {
  return plans_->imag;
}

void RealFft::Forward() {
  fftw_execute(plans_->forward);
}
void RealFft::Inverse() {
  fftw_execute(plans_->inverse);
}

}  // namespace kestrune::aec
