// The sparse echo mode through the library interface: both streams conditioned to 16 kHz, the
// estimator fitting on the 41st frame, diagnostics, reset and unreferenced frames.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "kestrune_aec.h"

namespace {

// Drives a mode 3 processor through the C interface with synthetic noise and its delayed echo, and
// checks the answers against an independent reference. Scene makes both streams up front and hands
// out 10 ms frames by index. Converter runs a mode 0 processor with a silent render over the same
// samples, and its output is the expected 16 kHz signal. Those comparisons are bit for bit, so a
// Converter has to be given the frames of its stream in the same order as the processor under
// test, from the first one on.
constexpr int kOut = 160;

// Noise-like render and a capture holding its echo: `gain` x render delayed by `delay_ms`.
struct Scene {
  // The fixed seed repeats the same render on each run. The delay becomes whole samples at the
  // scene's own rate, so 50 ms is 800 samples at 16 kHz and 2400 at 48 kHz; the capture stays zero
  // before that.
  Scene(int rate, double delay_ms, double gain, int frames) : rate(rate), frame(rate / 100) {
    const int total = frames * frame;
    const int delay = static_cast<int>(delay_ms * rate / 1000);
    render.resize(total);
    capture.assign(total, 0.0f);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    for (float& x : render) x = uniform(rng);
    for (int n = delay; n < total; ++n) capture[n] = static_cast<float>(gain * render[n - delay]);
  }
  // Points into the scene's own vector, so the scene must outlive its use and f must be below the
  // frame count given to the constructor.
  const float* Render(int f) const { return &render[f * frame]; }
  const float* Capture(int f) const { return &capture[f * frame]; }

  int rate;
  int frame;
  std::vector<float> render, capture;
};

double Energy(const std::array<float, kOut>& x) {
  double e = 0.0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

// The conditioned stream: what a conversion-only processor makes of the same samples.
class Converter {
 public:
  explicit Converter(int rate) : handle_(kestrune_aec_create(rate, 0)), zeros_(rate / 100) {}
  ~Converter() { kestrune_aec_destroy(handle_); }
  std::array<float, kOut> Next(const float* samples) {
    std::array<float, kOut> out{};
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function
    // returning void.
    EXPECT_EQ(kestrune_aec_process(handle_, zeros_.data(), samples, out.data(),
                                   static_cast<int32_t>(zeros_.size()), kOut, 0),
              0);
    return out;
  }

 private:
  KestruneAecProcessor* handle_;
  std::vector<float> zeros_;
};

class SparseEchoMode : public ::testing::TestWithParam<int> {};

TEST_P(SparseEchoMode, FitsOnThe41stFrameAndThenRemovesTheEcho) {
  const int rate = GetParam();
  const Scene scene(rate, 50.0, 0.5, 80);  // 50 ms: 800 samples at 16 kHz
  KestruneAecProcessor* p = kestrune_aec_create(rate, 3);
  ASSERT_NE(p, nullptr);
  Converter capture_conversion(rate);
  std::array<float, kOut> out{};
  for (int f = 0; f < 80; ++f) {
    ASSERT_EQ(kestrune_aec_process(p, scene.Render(f), scene.Capture(f), out.data(), scene.frame,
                                   kOut, 0),
              0);
    const std::array<float, kOut> conditioned = capture_conversion.Next(scene.Capture(f));
    // Frames 0 to 39 are the 40 frames of history. f == 40 is the 41st, and its own output must
    // already have the echo removed.
    if (f < 40) {
      // Until the fit the output is the conditioned capture.
      EXPECT_EQ(kestrune_aec_bootstrap_ready(p), 0) << f;
      ASSERT_EQ(out, conditioned) << "frame " << f;
    } else {
      EXPECT_EQ(kestrune_aec_bootstrap_ready(p), 1) << f;
      // An energy ratio of 1e-3 is a 30 dB reduction, measured against the conditioned capture
      // because that is what the output would be without a fit.
      EXPECT_LT(Energy(out), 1e-3 * Energy(conditioned)) << "frame " << f;
    }
  }
  kestrune_aec_destroy(p);
}

INSTANTIATE_TEST_SUITE_P(Rates, SparseEchoMode, ::testing::Values(16000, 48000));

TEST(SparseEchoModeDiagnostics, HoldTheConditionedFramesOfTheLastCall) {
  // 20 ms at 48 kHz is 960 samples, two whole frames, so Capture(0) and Capture(1) are silent and
  // Capture(2) is the one that carries echo.
  const Scene scene(48000, 20.0, 0.4, 3);
  KestruneAecProcessor* p = kestrune_aec_create(48000, 3);
  ASSERT_NE(p, nullptr);
  std::array<float, kOut> capture_frame{}, render_frame{}, out{};
  // Values the query must overwrite: before the first frame it still succeeds, giving zero frames
  // and a zero flag.
  capture_frame.fill(9.0f);
  render_frame.fill(9.0f);
  int32_t valid = 7;
  ASSERT_EQ(kestrune_aec_diagnostic_frame(p, capture_frame.data(), render_frame.data(), &valid), 0);
  EXPECT_EQ(capture_frame, (std::array<float, kOut>{}));
  EXPECT_EQ(render_frame, (std::array<float, kOut>{}));
  EXPECT_EQ(valid, 0);

  // One converter per stream, since each must follow a single stream from its first frame to match
  // exactly.
  Converter render_conversion(48000), capture_conversion(48000);
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(kestrune_aec_process(p, scene.Render(f), scene.Capture(f), out.data(), 480, kOut, 0),
              0);
    ASSERT_EQ(kestrune_aec_diagnostic_frame(p, capture_frame.data(), render_frame.data(), &valid),
              0);
    // The 16 kHz frames the estimator saw, not the raw 48 kHz render.
    EXPECT_EQ(render_frame, render_conversion.Next(scene.Render(f))) << f;
    EXPECT_EQ(capture_frame, capture_conversion.Next(scene.Capture(f))) << f;
    EXPECT_EQ(valid, 1);
  }

  // An unreferenced frame: its output is the diagnostic capture, with no render.
  ASSERT_EQ(kestrune_aec_process_unreferenced(p, scene.Capture(2), out.data(), 480), 0);
  ASSERT_EQ(kestrune_aec_diagnostic_frame(p, capture_frame.data(), render_frame.data(), &valid), 0);
  EXPECT_EQ(capture_frame, out);
  EXPECT_EQ(render_frame, (std::array<float, kOut>{}));
  EXPECT_EQ(valid, 0);

  // Reset zeroes them again.
  ASSERT_EQ(kestrune_aec_process(p, scene.Render(0), scene.Capture(0), out.data(), 480, kOut, 0),
            0);
  // The frame processed just before was a referenced one, so the zeros and the cleared flag below
  // can only come from the reset.
  ASSERT_EQ(kestrune_aec_reset(p), 0);
  ASSERT_EQ(kestrune_aec_diagnostic_frame(p, capture_frame.data(), render_frame.data(), &valid), 0);
  EXPECT_EQ(capture_frame, (std::array<float, kOut>{}));
  EXPECT_EQ(render_frame, (std::array<float, kOut>{}));
  EXPECT_EQ(valid, 0);
  kestrune_aec_destroy(p);
}

// Both unreferenced processing and reset drop the fit; the estimator then collects 40 frames
// of history again before it refits.
TEST(SparseEchoModeRestart, UnreferencedFramesAndResetStartTheEstimatorOver) {
  // The longer branch uses 41 + 1 + 40 + 1 = 83 frames, so 100 leave some to spare.
  const Scene scene(16000, 30.0, 0.5, 100);
  for (const bool by_reset : {false, true}) {
    KestruneAecProcessor* p = kestrune_aec_create(16000, 3);
    ASSERT_NE(p, nullptr);
    std::array<float, kOut> out{};
    int f = 0;
    for (; f < 41; ++f) {
      ASSERT_EQ(
          kestrune_aec_process(p, scene.Render(f), scene.Capture(f), out.data(), 160, kOut, 0), 0);
    }
    ASSERT_EQ(kestrune_aec_bootstrap_ready(p), 1);
    if (by_reset) {
      ASSERT_EQ(kestrune_aec_reset(p), 0);
    } else {
      // The increment consumes this capture frame, so the render and capture passed afterwards
      // still belong to the same moment.
      ASSERT_EQ(kestrune_aec_process_unreferenced(p, scene.Capture(f++), out.data(), 160), 0);
    }
    EXPECT_EQ(kestrune_aec_bootstrap_ready(p), 0);
    // Starts a second count of 40. History kept from before the restart would let the fit come
    // early and fail the check inside the loop.
    for (int i = 0; i < 40; ++i, ++f) {
      ASSERT_EQ(
          kestrune_aec_process(p, scene.Render(f), scene.Capture(f), out.data(), 160, kOut, 0), 0);
      ASSERT_EQ(kestrune_aec_bootstrap_ready(p), 0) << "by reset " << by_reset << " frame " << i;
    }
    ASSERT_EQ(kestrune_aec_process(p, scene.Render(f), scene.Capture(f), out.data(), 160, kOut, 0),
              0);
    EXPECT_EQ(kestrune_aec_bootstrap_ready(p), 1) << "by reset " << by_reset;
    kestrune_aec_destroy(p);
  }
}

TEST(SparseEchoModeUnreferenced, OutputIsTheConditionedCaptureAlone) {
  // The echo starts with the second frame, at 480 samples, and must stay in the output: with no
  // render there is nothing to remove it with.
  const Scene scene(48000, 10.0, 0.9, 5);
  KestruneAecProcessor* p = kestrune_aec_create(48000, 3);
  ASSERT_NE(p, nullptr);
  Converter conversion(48000);
  std::array<float, kOut> out{};
  for (int f = 0; f < 5; ++f) {
    ASSERT_EQ(kestrune_aec_process_unreferenced(p, scene.Capture(f), out.data(), 480), 0);
    EXPECT_EQ(out, conversion.Next(scene.Capture(f))) << f;
  }
  kestrune_aec_destroy(p);
}

}  // namespace
