// The world's generated signals, as the audio threads draw them in blocks of any size.
#include "simulated/signal_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kestrune::platform::test {
namespace {

TEST(SignalSource, ASineDrawnInBlocksOfAnySizeStaysOnItsExactPhase) {
  SignalSpec spec;
  spec.kind = SignalSpec::Kind::kSine;
  spec.frequency = 997.0;
  spec.amplitude = 0.8;
  auto sine = MakeSignalSource(spec);
  const double rate = 44100;
  const uint32_t blocks[] = {1, 480, 441, 4096, 7, 8192};
  uint64_t n = 0;
  double worst = 0;
  // About 20 s of audio, so drift from block to block would show.
  for (int round = 0; round < 40; ++round) {
    for (uint32_t size : blocks) {
      std::vector<float> out(size, 0.25f);  // mixed into what is there
      sine->MixInto(out.data(), size, rate);
      for (uint32_t i = 0; i < size; ++i, ++n) {
        const double expected =
            0.25 + 0.8 * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(n) / rate);
        worst = std::max(worst, std::abs(out[i] - expected));
      }
    }
  }
  EXPECT_LT(worst, 1e-5);
}

}  // namespace
}  // namespace kestrune::platform::test
