// The estimator's frame path, including the frame that runs a full fit, allocates nothing (this
// program links the counting allocation functions).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "counting_allocator.h"
#include "estimator/sparse_echo.h"

namespace kestrune::aec {
namespace {

TEST(SparseEchoAllocations, NoneWhileCollectingFittingOrCancelling) {
  constexpr int kFrame = SparseEcho::kFrameSize;
  // Sixteen echo taps, so the fitting frame runs all sixteen selection steps.
  std::vector<std::pair<int, double>> taps;
  for (int i = 0; i < SparseEcho::kMaxTaps; ++i) taps.push_back({90 + 170 * i, 0.1 - 0.003 * i});
  constexpr int kFrames = 80;
  std::vector<float> render(kFrames * kFrame), capture(kFrames * kFrame);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
  for (float& x : render) x = uniform(rng);
  for (size_t n = 0; n < capture.size(); ++n) {
    double echo = 0.0;
    for (const auto& [delay, gain] : taps) {
      if (n >= static_cast<size_t>(delay)) echo += gain * render[n - delay];
    }
    capture[n] = static_cast<float>(echo);
  }
  auto echo = std::make_unique<SparseEcho>();
  std::array<float, kFrame> output{};

  const long before = kestrune::testing::Allocations();
  for (int f = 0; f < kFrames; ++f) {
    echo->Process(&render[f * kFrame], &capture[f * kFrame], output.data());
  }
  echo->Clear();
  const long during = kestrune::testing::Allocations() - before;

  EXPECT_EQ(during, 0);
  // The counter works, and the run above did fit all sixteen taps before the clear.
  const long probe = kestrune::testing::Allocations();
  auto fresh = std::make_unique<SparseEcho>();
  EXPECT_GT(kestrune::testing::Allocations(), probe);
  for (int f = 0; f <= SparseEcho::kFirstFitFrame; ++f) {
    fresh->Process(&render[f * kFrame], &capture[f * kFrame], output.data());
  }
  EXPECT_EQ(fresh->tap_count(), SparseEcho::kMaxTaps);
}

}  // namespace
}  // namespace kestrune::aec
