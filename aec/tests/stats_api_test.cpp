// Statistics, diagnostic frames and the bootstrap flag across the four modes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "kestrune_aec.h"
#include "test_signals.h"

namespace {

// Checks what the status queries of the C interface report in each mode, before and after real
// echo has been processed. FeedEcho supplies that echo from the shared signal generators. Output
// variables are first set to values no answer would give, which shows whether a call wrote to
// them. A query has three outcomes here: -1 for a refused call, which writes nothing, 0 when there
// is nothing to report, and 1 when the figures are real.
constexpr int kOut = 160;

// Feeds `frames` frames of far-end speech and its echo through a room.
void FeedEcho(KestruneAecProcessor* p, int rate, int frames) {
  // A failed ASSERT below leaves only this function, and the calling test goes on with its own
  // checks.
  const int frame = rate / 100;
  const std::vector<float> far = kestrune::aec::testing::PseudoSpeech(rate, frames * frame, 3);
  const std::vector<float> capture = kestrune::aec::testing::ThroughRoom(far, rate, 40.0, 0.5);
  std::array<float, kOut> out{};
  for (int f = 0; f < frames; ++f) {
    ASSERT_EQ(
        kestrune_aec_process(p, &far[f * frame], &capture[f * frame], out.data(), frame, kOut, 0),
        0);
  }
}

TEST(Stats, ReportTheEchoCancellerFiguresOnlyWhenPresent) {
  const struct {
    int mode;
    int32_t after_frames;  // result once echo has been processed
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
  for (const auto& c : cases) {
    KestruneAecProcessor* p = kestrune_aec_create(16000, c.mode);
    ASSERT_NE(p, nullptr);
    // The 0 answer still writes both results, 0.0 and -1, so a caller does not read its own old
    // values.
    double erle = 99.0;
    int32_t delay = 99;
    EXPECT_EQ(kestrune_aec_stats(p, &erle, &delay), 0) << "fresh, mode " << c.mode;
    EXPECT_EQ(erle, 0.0);
    EXPECT_EQ(delay, -1);

    // 300 frames are 3 seconds of speech, with the echo arriving 40 ms late.
    FeedEcho(p, 16000, 300);
    erle = 99.0;
    delay = 99;
    EXPECT_EQ(kestrune_aec_stats(p, &erle, &delay), c.after_frames) << "mode " << c.mode;
    if (c.after_frames == 1) {
      EXPECT_TRUE(std::isfinite(erle));
      // Still 99 here would mean that the call answered 1 without writing the figure.
      EXPECT_NE(erle, 99.0);
      EXPECT_GE(delay, 0);
    } else {
      EXPECT_EQ(erle, 0.0) << c.mode;
      EXPECT_EQ(delay, -1) << c.mode;
    }
    kestrune_aec_destroy(p);
  }
}

TEST(Stats, AreThoseOfTheLastFrameWhateverTheQueriesBefore) {
  // Two processors fed the same frames: one asked after every frame, one only at the end. The
  // canceller is deterministic, so their final figures must agree.
  const int rate = 16000, frame = rate / 100, frames = 400;
  // 400 frames are 4 seconds; the early query at frame 5 falls in the first 60 ms.
  const std::vector<float> far = kestrune::aec::testing::PseudoSpeech(rate, frames * frame, 3);
  const std::vector<float> capture = kestrune::aec::testing::ThroughRoom(far, rate, 40.0, 0.5);
  KestruneAecProcessor* watched = kestrune_aec_create(rate, 1);
  KestruneAecProcessor* unwatched = kestrune_aec_create(rate, 1);
  std::array<float, kOut> out{};
  double erle = 0.0, early_erle = 0.0;
  int32_t delay = 0;
  for (int f = 0; f < frames; ++f) {
    for (KestruneAecProcessor* p : {watched, unwatched}) {
      ASSERT_EQ(
          kestrune_aec_process(p, &far[f * frame], &capture[f * frame], out.data(), frame, kOut, 0),
          0);
    }
    // The result is not checked, since the first frames may have no figures yet.
    kestrune_aec_stats(watched, &erle, &delay);
    // One early query on the other processor: if its answer were kept and returned again later,
    // the comparisons after the loop would fail.
    if (f == 5) kestrune_aec_stats(unwatched, &early_erle, &delay);
  }
  double watched_erle = 0.0, unwatched_erle = 0.0, again_erle = 0.0;
  int32_t watched_delay = 0, unwatched_delay = 0, again_delay = 0;
  ASSERT_EQ(kestrune_aec_stats(watched, &watched_erle, &watched_delay), 1);
  ASSERT_EQ(kestrune_aec_stats(unwatched, &unwatched_erle, &unwatched_delay), 1);
  EXPECT_EQ(unwatched_erle, watched_erle);
  EXPECT_EQ(unwatched_delay, watched_delay);
  EXPECT_NE(unwatched_erle, early_erle);  // the echo has been learned since frame 5
  // Asking again without a new frame changes nothing.
  ASSERT_EQ(kestrune_aec_stats(unwatched, &again_erle, &again_delay), 1);
  EXPECT_EQ(again_erle, unwatched_erle);
  EXPECT_EQ(again_delay, unwatched_delay);
  // Reset forgets them.
  ASSERT_EQ(kestrune_aec_reset(unwatched), 0);
  // The same 0 that a new processor gives.
  EXPECT_EQ(kestrune_aec_stats(unwatched, &again_erle, &again_delay), 0);
  kestrune_aec_destroy(watched);
  kestrune_aec_destroy(unwatched);
}

TEST(Stats, NullArgumentsWriteNothing) {
  KestruneAecProcessor* p = kestrune_aec_create(48000, 1);
  double erle = 5.0;
  int32_t delay = 5;
  EXPECT_EQ(kestrune_aec_stats(nullptr, &erle, &delay), -1);
  EXPECT_EQ(kestrune_aec_stats(p, nullptr, &delay), -1);
  EXPECT_EQ(kestrune_aec_stats(p, &erle, nullptr), -1);
  // The valid pointer of each refused pair must be left alone too.
  EXPECT_EQ(erle, 5.0);
  EXPECT_EQ(delay, 5);
  kestrune_aec_destroy(p);
}

TEST(DiagnosticFrame, OnlyInSparseEchoModeWithEveryPointer) {
  std::array<float, kOut> capture{}, render{};
  capture.fill(3.0f);
  render.fill(3.0f);
  int32_t valid = 3;
  // These modes have no sparse estimator, so the call is refused even with good pointers.
  for (const int mode : {0, 1, 2}) {
    KestruneAecProcessor* p = kestrune_aec_create(48000, mode);
    EXPECT_EQ(kestrune_aec_diagnostic_frame(p, capture.data(), render.data(), &valid), -1) << mode;
    kestrune_aec_destroy(p);
  }
  KestruneAecProcessor* p = kestrune_aec_create(48000, 3);
  EXPECT_EQ(kestrune_aec_diagnostic_frame(nullptr, capture.data(), render.data(), &valid), -1);
  EXPECT_EQ(kestrune_aec_diagnostic_frame(p, nullptr, render.data(), &valid), -1);
  EXPECT_EQ(kestrune_aec_diagnostic_frame(p, capture.data(), nullptr, &valid), -1);
  EXPECT_EQ(kestrune_aec_diagnostic_frame(p, capture.data(), render.data(), nullptr), -1);
  // One check after the whole run of refusals: a write by any of them would still be visible here.
  for (float v : capture) ASSERT_EQ(v, 3.0f);
  for (float v : render) ASSERT_EQ(v, 3.0f);
  EXPECT_EQ(valid, 3);
  kestrune_aec_destroy(p);
}

TEST(BootstrapReady, OnlyAFittedSparseEstimator) {
  // A null handle reads as not ready, unlike the other queries in these tests, which answer -1.
  EXPECT_EQ(kestrune_aec_bootstrap_ready(nullptr), 0);
  for (const int mode : {0, 1, 2, 3}) {
    KestruneAecProcessor* p = kestrune_aec_create(16000, mode);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kestrune_aec_bootstrap_ready(p), 0) << "fresh, mode " << mode;
    // 100 frames are one second, well past the 41st frame where the estimator can first fit.
    FeedEcho(p, 16000, 100);
    // The room's echo is a few reflections within 350 ms, which the estimator models.
    EXPECT_EQ(kestrune_aec_bootstrap_ready(p), mode == 3 ? 1 : 0) << "mode " << mode;
    kestrune_aec_destroy(p);
  }
}

}  // namespace
