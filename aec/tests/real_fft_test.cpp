// The FFT seam behind the sparse echo estimator, whichever platform backend is built: its bins
// against a direct DFT, and its unscaled round trip.
#include "estimator/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kestrune::aec {
namespace {

TEST(RealFft, MatchesTheDirectTransformAndRoundTripsScaledByItsLength) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  // Lengths 2, 4, 32 and 512; at length 2 the only bins are 0 and n/2, with none between.
  for (int log2_length : {1, 2, 5, 9}) {
    SCOPED_TRACE(log2_length);
    RealFft fft(log2_length);
    const int n = fft.length();
    ASSERT_EQ(n, 1 << log2_length);
    // A real signal's remaining bins are conjugates of these, so length 512 needs only 257.
    ASSERT_EQ(fft.bins(), n / 2 + 1);

    std::vector<double> signal(static_cast<size_t>(n));
    for (double& x : signal) x = sample(random);
    std::copy(signal.begin(), signal.end(), fft.time());
    fft.Forward();

    // Grows with the length because the sums and the unscaled inverse do too: 5.12e-7 at 512.
    const double tolerance = 1e-9 * n;
    // Exact equality: Forward must leave its input buffer untouched.
    for (int i = 0; i < n; ++i) ASSERT_EQ(fft.time()[i], signal[static_cast<size_t>(i)]);
    for (int k = 0; k < fft.bins(); ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int t = 0; t < n; ++t) {
        // The negative angle fixes the sign convention; a conjugated spectrum would fail the
        // imaginary check.
        const double angle = -2.0 * std::numbers::pi * k * t / n;
        re += signal[static_cast<size_t>(t)] * std::cos(angle);
        im += signal[static_cast<size_t>(t)] * std::sin(angle);
      }
      EXPECT_NEAR(fft.real()[k], re, tolerance) << "bin " << k;
      EXPECT_NEAR(fft.imag()[k], im, tolerance) << "bin " << k;
    }

    fft.Inverse();
    for (int i = 0; i < n; ++i) {
      // Callers must divide by n themselves: at length 512 a sample of 0.5 returns as 256.
      EXPECT_NEAR(fft.time()[i], n * signal[static_cast<size_t>(i)], tolerance) << "sample " << i;
    }
  }
}

}  // namespace
}  // namespace kestrune::aec
