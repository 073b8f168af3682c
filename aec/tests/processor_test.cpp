// Behaviour of the processing modes on real signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "kestrune_aec.h"
#include "test_signals.h"

namespace {

using kestrune::aec::testing::Energy;
using kestrune::aec::testing::PseudoSpeech;
using kestrune::aec::testing::Sine;
using kestrune::aec::testing::ThroughRoom;

// Feeds whole signals frame by frame and returns the concatenated 16 kHz output.
std::vector<float> Feed(KestruneAecProcessor* p, int rate, const std::vector<float>& render,
                        const std::vector<float>& capture, int delay_ms = 0) {
  // One call takes 10 ms: 480 samples at 48 kHz or 160 at 16 kHz. Samples at the end that do not
  // fill a frame are dropped.
  const int n = rate / 100;
  const size_t frames = std::min(render.size(), capture.size()) / n;
  // Sized and zeroed up front, so the result keeps its full length even if a failed frame ends the
  // loop early.
  std::vector<float> out(frames * 160);
  for (size_t f = 0; f < frames; ++f) {
    const int32_t status = kestrune_aec_process(p, render.data() + f * n, capture.data() + f * n,
                                                out.data() + f * 160, n, 160, delay_ms);
    EXPECT_EQ(status, 0) << "frame " << f;
    if (status != 0) break;
  }
  return out;
}

std::vector<float> RunFresh(int rate, int mode, const std::vector<float>& render,
                            const std::vector<float>& capture, int delay_ms = 0) {
  KestruneAecProcessor* p = kestrune_aec_create(rate, mode);
  // The fatal ASSERT macros need a void function, so the failure is recorded here and the next
  // line leaves with an empty result.
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  auto out = Feed(p, rate, render, capture, delay_ms);
  kestrune_aec_destroy(p);
  return out;
}

double Db(double ratio) {
  return 10.0 * std::log10(ratio);
}

class ConversionOnly : public ::testing::TestWithParam<int> {};

TEST_P(ConversionOnly, KeepsFrequencyAndLevelOfASine) {
  const int rate = GetParam();
  const auto capture = Sine(1000.0, 0.5, rate, rate);  // one second
  const std::vector<float> render(capture.size(), 0.0f);
  const auto out = RunFresh(rate, 0, render, capture);
  ASSERT_EQ(out.size(), 16000u);

  // Skip the converter's start-up; measure the last half second.
  const float* tail = out.data() + 8000;
  const size_t n = 8000;
  // The RMS of a sine is its amplitude over the square root of 2, here about 0.354, so the
  // tolerance of 0.02 allows a level error of roughly 6 percent.
  const double rms = std::sqrt(Energy(tail, n) / n);
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);

  // Project onto 1 kHz and its neighbours: nearly all energy sits at 1 kHz.
  auto power_at = [&](double f) {
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
      re += tail[i] * std::cos(2 * std::numbers::pi * f * i / 16000.0);
      im += tail[i] * std::sin(2 * std::numbers::pi * f * i / 16000.0);
    }
    return re * re + im * im;
  };
  // A factor of 100 in power is 20 dB.
  EXPECT_GT(power_at(1000.0), 100.0 * power_at(900.0));
  EXPECT_GT(power_at(1000.0), 100.0 * power_at(1100.0));
}

INSTANTIATE_TEST_SUITE_P(Rates, ConversionOnly, ::testing::Values(48000, 16000));

struct EchoScene {
  int rate = 48000;
  std::vector<float> far, near, capture;
  EchoScene(int r, int seconds) : rate(r) {
    far = PseudoSpeech(rate, rate * seconds, 1);
    near.assign(far.size(), 0.0f);
    // The capture is derived from the far signal alone, so whatever remains after cancelling is
    // residual echo.
    capture = ThroughRoom(far, rate, 40.0, 0.6);
  }
};

TEST(EchoCanceller, RemovesEchoOfSpeech) {
  for (int rate : {48000, 16000}) {
    EchoScene scene(rate, 8);
    // Mode 0 is the baseline: its output has the same rate and length as that of mode 1, so
    // samples from the same time span can be compared.
    const auto converted = RunFresh(rate, 0, scene.far, scene.capture);
    const auto cancelled = RunFresh(rate, 1, scene.far, scene.capture);
    ASSERT_EQ(converted.size(), cancelled.size());
    // Judge the last three seconds, after the canceller has converged.
    const size_t from = converted.size() - 3 * 16000;
    // The small constant keeps the ratio finite if the cancelled output is pure silence.
    const double reduction = Db(Energy(converted.data() + from, 3 * 16000) /
                                (Energy(cancelled.data() + from, 3 * 16000) + 1e-12));
    EXPECT_GT(reduction, 20.0) << "rate " << rate;
  }
}

TEST(EchoCanceller, LinearModeDiffersFromSuppressedMode) {
  EchoScene scene(48000, 3);
  const auto suppressed = RunFresh(48000, 1, scene.far, scene.capture);
  const auto linear = RunFresh(48000, 2, scene.far, scene.capture);
  ASSERT_EQ(suppressed.size(), linear.size());
  double diff = 0.0;
  // Three seconds give 48,000 output samples, so a total above 1.0 needs an average difference of
  // only about 0.00002.
  for (size_t i = 0; i < linear.size(); ++i) diff += std::fabs(suppressed[i] - linear[i]);
  EXPECT_GT(diff, 1.0);
  // The linear output is only the adaptive filter's subtraction: it keeps more residual echo.
  EXPECT_GT(Energy(linear.data(), linear.size()), Energy(suppressed.data(), suppressed.size()));
}

// The hint is tried at 0, 500 and the uneven value 37, and the outputs are compared for exact
// equality, not within a tolerance.
TEST(EchoCanceller, DelayHintDoesNotChangeOutput) {
  EchoScene scene(16000, 2);
  for (int mode : {0, 1, 2}) {
    const auto a = RunFresh(16000, mode, scene.far, scene.capture, 0);
    const auto b = RunFresh(16000, mode, scene.far, scene.capture, 500);
    const auto c = RunFresh(16000, mode, scene.far, scene.capture, 37);
    EXPECT_EQ(a, b) << "mode " << mode;
    EXPECT_EQ(a, c) << "mode " << mode;
  }
}

// Exact equality with a new handle's output means that any adapted state which survives the reset
// and affects the sound fails the test.
TEST(Reset, ReturnsToFreshBehaviour) {
  EchoScene scene(48000, 2);
  for (int mode : {0, 1, 2}) {
    const auto fresh = RunFresh(48000, mode, scene.far, scene.capture);

    KestruneAecProcessor* p = kestrune_aec_create(48000, mode);
    ASSERT_NE(p, nullptr);
    // Adapt to a different scene first, then reset.
    const auto other_far = PseudoSpeech(48000, 48000, 7);
    // One second, or 100 frames, of unrelated signal. Its output is discarded, but Feed still
    // checks that every frame is accepted.
    Feed(p, 48000, other_far, ThroughRoom(other_far, 48000, 10.0, 0.9));
    ASSERT_EQ(kestrune_aec_reset(p), 0);
    const auto after_reset = Feed(p, 48000, scene.far, scene.capture);
    kestrune_aec_destroy(p);
    EXPECT_EQ(after_reset, fresh) << "mode " << mode;
  }
}

TEST(Robustness, SurvivesExtremeButValidSignals) {
  // Full-scale square waves, denormals and silence: accepted and always finite output.
  std::vector<float> square(48000), tiny(48000, 1e-42f), silence(48000, 0.0f);
  // The sign flips every 24 samples, a period of 48, which is 1 kHz at this rate.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
  // Three modes, three renders and three captures make 27 runs, each on a new processor so that no
  // run inherits state from another.
  for (int mode : {0, 1, 2}) {
    for (const auto* render : {&square, &tiny, &silence}) {
      for (const auto* capture : {&square, &tiny, &silence}) {
        const auto out = RunFresh(48000, mode, *render, *capture);
        // One second in gives 100 frames of 160 samples out.
        ASSERT_EQ(out.size(), 16000u);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
}

}  // namespace
