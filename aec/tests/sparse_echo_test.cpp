// White-box tests of the sparse echo estimator: when it fits, what it fits, and its output.
#include "estimator/sparse_echo.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "estimator/best_lag.h"

namespace kestrune::aec {
namespace {

// Feeds the estimator synthetic streams whose true taps are known and checks the fitted delays,
// gains, frame of fitting and output. EchoScene produces the streams frame by frame, and Feed
// pushes them through SparseEcho and reports the energies of the last frame. Because both keep
// their state between calls, a test can stop after 40 frames, look at the estimator, and go on
// with the 41st. The last two tests call the lag search and the linear solver directly, with small
// tables worked out by hand.
constexpr int kFrame = SparseEcho::kFrameSize;

// One reflection: its delay in samples and its signed linear gain.
struct Tap {
  int delay;
  double gain;
};

// A noise-like render and a capture made of delayed, scaled copies of it (plus optional
// independent noise), served one frame at a time.
class EchoScene {
 public:
  // The same seed and levels give the same streams, which is how two estimators can be compared
  // bit for bit.
  EchoScene(std::vector<Tap> taps, double render_level = 0.3, double noise_level = 0.0,
            unsigned seed = 7)
      : taps_(std::move(taps)),
        render_level_(render_level),
        noise_level_(noise_level),
        rng_(seed) {}

  // Fills the next frame of each stream.
  void Next(std::array<float, kFrame>& render, std::array<float, kFrame>& capture) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int j = 0; j < kFrame; ++j) {
      // The new sample is stored before the echo is summed, so a tap of delay 0 reads the current
      // render sample.
      past_.push_back(render_level_ * uniform(rng_));
      const long now = static_cast<long>(past_.size()) - 1;
      double echo = 0.0;
      for (const Tap& tap : taps_) {
        // Before a tap's delay has elapsed there is no render to repeat, and the tap adds nothing.
        if (now - tap.delay >= 0) echo += tap.gain * past_[now - tap.delay];
      }
      render[j] = static_cast<float>(past_[now]);
      // The noise draw is made even at level 0, so the render sequence depends on the seed and not
      // on the noise level. The echo comes from the unrounded history while the render is handed
      // out as float, so even a perfect fit leaves a rounding residue.
      capture[j] = static_cast<float>(echo + noise_level_ * uniform(rng_));
    }
  }

 private:
  std::vector<Tap> taps_;
  double render_level_;
  double noise_level_;
  std::mt19937 rng_;
  // Holds the whole render from the first sample and is not trimmed, so a tap may have any delay.
  std::vector<double> past_;
};

double Energy(const std::array<float, kFrame>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// Runs frames until just after `frames` have been processed; returns the output energy of the
// last frame and of the matching capture.
struct RunResult {
  double output_energy = 0.0;
  double capture_energy = 0.0;
};

// The scene carries on where the previous call left it, so Feed 40 followed by Feed 1 equals Feed
// 41. With zero frames both energies stay 0.
RunResult Feed(SparseEcho& echo, EchoScene& scene, int frames) {
  std::array<float, kFrame> render{}, capture{}, output{};
  RunResult result;
  for (int f = 0; f < frames; ++f) {
    scene.Next(render, capture);
    echo.Process(render.data(), capture.data(), output.data());
    result.output_energy = Energy(output);
    result.capture_energy = Energy(capture);
  }
  return result;
}

TEST(SparseEcho, SingleEchoFitsOneTapOnThe41stFrame) {
  auto echo = std::make_unique<SparseEcho>();
  EchoScene scene({{800, 0.5}});
  Feed(*echo, scene, 40);
  EXPECT_EQ(echo->tap_count(), 0);

  // The frame that fits is already processed with the new tap.
  const RunResult fit_frame = Feed(*echo, scene, 1);
  ASSERT_EQ(echo->tap_count(), 1);
  EXPECT_EQ(echo->tap_delay(0), 800);
  EXPECT_LT(echo->tap_gain(0), 0.5);  // the regularisation shrinks it slightly
  EXPECT_GT(echo->tap_gain(0), 0.4999);
  // Counts the frames completed before the fitting one, so a fit on the 41st frame reads 40.
  EXPECT_EQ(echo->last_fit_frame(), 40);
  // For one tap the residue is (0.5 - g)^2 / 0.25 of the capture energy. Staying below 1e-8 needs
  // g within 0.00005 of 0.5, a tighter demand than the gain bounds above.
  EXPECT_LT(fit_frame.output_energy, 1e-8 * fit_frame.capture_energy);

  const RunResult later = Feed(*echo, scene, 50);
  EXPECT_LT(later.output_energy, 1e-8 * later.capture_energy);
  EXPECT_EQ(echo->tap_count(), 1);
}

TEST(SparseEcho, FitsSeveralTapsAtTheirDelays) {
  const std::vector<Tap> truth = {{100, 0.4}, {800, -0.3}, {2500, 0.2}, {0, 0.05}};
  auto echo = std::make_unique<SparseEcho>();
  EchoScene scene(truth, 0.25);
  // At the first attempt only 6400 samples are stored, so the delays stay well inside them.
  RunResult result = Feed(*echo, scene, 41);
  ASSERT_EQ(echo->tap_count(), static_cast<int>(truth.size()));
  // Looks each tap up by its delay, because the estimator stores taps in selection order and not
  // in the order of the table.
  for (const Tap& tap : truth) {
    bool found = false;
    for (int i = 0; i < echo->tap_count(); ++i) {
      if (echo->tap_delay(i) == tap.delay) {
        found = true;
        EXPECT_NEAR(echo->tap_gain(i), tap.gain, 1e-4) << "delay " << tap.delay;
      }
    }
    EXPECT_TRUE(found) << "delay " << tap.delay;
  }
  // Selection order follows the energy each tap removes: the strongest first.
  EXPECT_EQ(echo->tap_delay(0), 100);
  result = Feed(*echo, scene, 5);
  EXPECT_LT(result.output_energy, 1e-8 * result.capture_energy);
}

TEST(SparseEcho, StopsAtSixteenTaps) {
  std::vector<Tap> truth;
  // Gains fall from 0.12 to 0.044 and delays run from 100 to 2950. Even if the sixteen strongest
  // are chosen, the other four hold about 0.0101 of a squared gain sum of 0.145, roughly 7 %, well
  // above the 1 % allowed.
  for (int i = 0; i < 20; ++i) truth.push_back({100 + 150 * i, 0.12 - 0.004 * i});
  auto echo = std::make_unique<SparseEcho>();
  EchoScene scene(truth, 0.2);
  Feed(*echo, scene, 41);
  // Twenty real taps: the sixteen selected leave more than 1 % of the validation energy.
  EXPECT_EQ(echo->tap_count(), 0);
  // A refused fit still counts as an attempt.
  EXPECT_EQ(echo->last_fit_frame(), 40);

  // Drops the four weakest taps, so the limit of sixteen is now just enough. A new estimator takes
  // them at its 41st frame, with no history from the refused case.
  truth.resize(SparseEcho::kMaxTaps);
  auto sixteen = std::make_unique<SparseEcho>();
  EchoScene exact(truth, 0.2);
  Feed(*sixteen, exact, 41);
  EXPECT_EQ(sixteen->tap_count(), SparseEcho::kMaxTaps);
}

TEST(SparseEcho, SilentRenderNeverFitsAndPassesTheCaptureThroughLimited) {
  auto echo = std::make_unique<SparseEcho>();
  std::array<float, kFrame> render{}, capture{}, output{};
  for (int f = 0; f < 200; ++f) {
    for (int j = 0; j < kFrame; ++j) {
      // The 1.6 amplitude goes past full scale on both sides, so the limiter works too. The index
      // runs on across frames and keeps the sine continuous.
      capture[j] = static_cast<float>(1.6 * std::sin(0.01 * (f * kFrame + j)));
    }
    echo->Process(render.data(), capture.data(), output.data());
    for (int j = 0; j < kFrame; ++j) {
      const float expected = std::fmax(-1.0f, std::fmin(1.0f, capture[j]));
      ASSERT_EQ(output[j], expected) << "frame " << f << " sample " << j;
    }
  }
  EXPECT_EQ(echo->tap_count(), 0);
  EXPECT_EQ(echo->last_fit_frame(), 0);  // a quiet render records no attempt
}

TEST(SparseEcho, SilentCaptureRetriesEveryTenFrames) {
  auto echo = std::make_unique<SparseEcho>();
  EchoScene scene({});  // active render, silent capture
  // Attempts fall on the 41st, 51st and 61st frames. Each is checked on both sides: after 50
  // frames the last attempt is still 40, after 51 it is 50.
  const struct {
    int frames_done;
    int last_fit_frame;
  } steps[] = {{40, 0}, {41, 40}, {50, 40}, {51, 50}, {60, 50}, {61, 60}};
  int done = 0;
  for (const auto& step : steps) {
    // The steps hold running totals, so only the difference is fed: 40, 1, 9, 1, 9 and 1 frames.
    Feed(*echo, scene, step.frames_done - done);
    done = step.frames_done;
    EXPECT_EQ(echo->last_fit_frame(), step.last_fit_frame) << "after " << done << " frames";
    EXPECT_EQ(echo->tap_count(), 0);
  }
}

TEST(SparseEcho, RefusedFitsLeaveNoTaps) {
  const struct {
    const char* name;
    std::vector<Tap> taps;
    double noise;
  } cases[] = {
      {"gains summing above 3", {{800, 2.0}, {1700, 1.5}}, 0.0},
      {"capture mostly unrelated to the render", {{800, 0.5}}, 0.5},
      {"capture unrelated to the render", {}, 0.3},
  };
  for (const auto& c : cases) {
    auto echo = std::make_unique<SparseEcho>();
    // At render level 0.2 the first case peaks at 0.2 x 3.5 = 0.7, inside full scale. The limiter
    // therefore leaves the capture alone and the energies can be compared exactly. In the second
    // case the echo has 0.01 against 0.25 for the noise, about 4 % of the capture energy.
    EchoScene scene(c.taps, 0.2, c.noise);
    const RunResult result = Feed(*echo, scene, 41);
    EXPECT_EQ(echo->tap_count(), 0) << c.name;
    EXPECT_EQ(echo->last_fit_frame(), 40) << c.name;
    EXPECT_EQ(result.output_energy, result.capture_energy) << c.name;
  }
}

TEST(SparseEcho, OutputIsLimitedToFullScaleWhateverTheTaps) {
  auto echo = std::make_unique<SparseEcho>();
  EchoScene scene({{0, 0.9}});
  Feed(*echo, scene, 41);
  ASSERT_EQ(echo->tap_count(), 1);
  // capture - 0.9 x render, with render and capture of opposite sign, exceeds full scale.
  std::array<float, kFrame> render{}, capture{}, output{};
  for (int j = 0; j < kFrame; ++j) {
    render[j] = (j % 2 == 0) ? 1.0f : -1.0f;
    capture[j] = -render[j];
  }
  // With the tap near 0.9 the difference is about -1.9 x render, which the limiter brings back to
  // exactly -render. The tap has delay 0, so the frames fed earlier play no part.
  echo->Process(render.data(), capture.data(), output.data());
  for (int j = 0; j < kFrame; ++j) EXPECT_EQ(output[j], -render[j]) << j;
}

TEST(SparseEcho, SameInputGivesTheSameTapsAndClearStartsOver) {
  const std::vector<Tap> truth = {{333, 0.3}, {1200, -0.2}, {2000, 0.1}};
  auto first = std::make_unique<SparseEcho>();
  auto second = std::make_unique<SparseEcho>();
  // Both scenes use the default seed, so the two estimators see identical samples.
  EchoScene scene_a(truth), scene_b(truth);
  Feed(*first, scene_a, 41);
  Feed(*second, scene_b, 41);
  ASSERT_EQ(first->tap_count(), 3);
  ASSERT_EQ(second->tap_count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first->tap_delay(i), second->tap_delay(i));
    EXPECT_EQ(first->tap_gain(i), second->tap_gain(i));  // bit for bit
  }

  first->Clear();
  EXPECT_EQ(first->tap_count(), 0);
  EXPECT_EQ(first->frame_count(), 0);
  EXPECT_EQ(first->last_fit_frame(), 0);
  // A cleared estimator behaves as a new one: the same scene refits at its 41st frame.
  EchoScene scene_c(truth);
  Feed(*first, scene_c, 40);
  EXPECT_EQ(first->tap_count(), 0);
  Feed(*first, scene_c, 1);
  ASSERT_EQ(first->tap_count(), 3);
  // Compared with the estimator that was not cleared, so any state surviving Clear would show as a
  // difference in the last bits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first->tap_gain(i), second->tap_gain(i));
}

TEST(BestLag, EqualScoresKeepTheLowerLagAndZeroScoresAreNeverChosen) {
  // An empty `selected` means no lag is taken yet, and a lag of -1 means none was found. In the
  // scaled tie, squared correlation over energy is 2 x 2 / 1 = 4 at lag 2 and 4 x 4 / 4 = 4 at lag
  // 4, so the lower lag wins. In the low energy row, lag 1 has exactly the threshold of 0.5 and is
  // skipped: the energy must exceed it.
  const struct {
    const char* name;
    std::array<double, 6> correlation;
    std::array<double, 6> energy;
    std::array<uint8_t, 6> selected;
    double threshold;
    int lag;
  } cases[] = {
      {"tie", {0, 2, 1, 2, 0, 0}, {1, 1, 1, 1, 1, 1}, {}, 0.5, 1},
      {"tie after scaling", {0, 0, 2, 0, 4, 0}, {1, 1, 1, 1, 4, 1}, {}, 0.5, 2},
      {"selected lag skipped", {0, 2, 1, 2, 0, 0}, {1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 0, 0}, 0.5, 3},
      {"low energy skipped", {0, 2, 1, 2, 0, 0}, {1, 0.5, 1, 1, 1, 1}, {}, 0.5, 3},
      {"all scores zero", {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {}, 0.5, -1},
      {"no candidate", {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {}, 0.5, -1},
  };
  for (const auto& c : cases) {
    const LagChoice choice =
        BestLag(c.correlation.data(), c.energy.data(), c.selected.data(), 6, c.threshold);
    EXPECT_EQ(choice.lag, c.lag) << c.name;
  }
}

TEST(SparseEchoSolve, SolvesWithPivotingAndRefusesSingularSystems) {
  const double nan = std::nan("");
  // The last entry of a row is its right-hand side: {0, 1, 3} and {2, 0, 4} mean x1 = 3 and 2 x0 =
  // 4, solvable only after swapping the rows. The singular case has a second row twice the first.
  const struct {
    const char* name;
    int n;
    std::vector<std::vector<double>> rows;  // n rows of n + 1 entries
    bool solved;
    std::vector<double> x;
  } cases[] = {
      {"empty system", 0, {}, true, {}},
      {"diagonal", 2, {{2, 0, 4}, {0, 4, 2}}, true, {2, 0.5}},
      {"zero first pivot", 2, {{0, 1, 3}, {2, 0, 4}}, true, {2, 3}},
      {"dense", 3, {{4, 1, 2, 8}, {1, 3, 0, 7}, {2, 0, 5, 7}}, true, {1, 2, 1}},
      {"singular", 2, {{1, 2, 3}, {2, 4, 6}}, false, {}},
      {"pivot below 1e-15", 1, {{1e-16, 1}}, false, {}},
      {"not finite", 2, {{nan, 1, 1}, {1, 1, 1}}, false, {}},
  };
  for (const auto& c : cases) {
    SparseEcho::Matrix m = {};
    for (int i = 0; i < c.n; ++i) {
      for (int j = 0; j <= c.n; ++j) m[i][j] = c.rows[i][j];
    }
    double x[SparseEcho::kMaxTaps] = {};
    ASSERT_EQ(SparseEcho::Solve(m, c.n, x), c.solved) << c.name;
    // Refused systems list no expected solution, so nothing is checked in x for them.
    for (int i = 0; i < static_cast<int>(c.x.size()); ++i) {
      EXPECT_NEAR(x[i], c.x[i], 1e-12) << c.name << " x" << i;
    }
  }
}

}  // namespace
}  // namespace kestrune::aec
