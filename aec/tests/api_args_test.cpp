// Argument checking of the lifecycle and processing exports: every invalid call returns null or
// -1 and writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrune_aec.h"

namespace {

// Each rate and mode pair is tried on a fresh handle. The refused rows vary one argument or both,
// including the extreme INT32_MIN, so a range check on the mode must cope with negative values.
TEST(CreateArguments, AcceptsOnlySupportedRatesAndModes) {
  struct Case {
    int32_t rate, mode;
    bool ok;
  };
  const Case cases[] = {
      {48000, 0, true},   {16000, 0, true},          {48000, 1, true},
      {16000, 2, true},   {44100, 0, false},         {8000, 1, false},
      {0, 0, false},      {-48000, 0, false},        {48000, 4, false},
      {48000, -1, false}, {16000, INT32_MIN, false},
  };
  for (const Case& c : cases) {
    KestruneAecProcessor* p = kestrune_aec_create(c.rate, c.mode);
    // A non-fatal check, so one wrong row is reported with its rate and mode and the remaining
    // rows still run.
    EXPECT_EQ(p != nullptr, c.ok) << "rate " << c.rate << " mode " << c.mode;
    // Rows that expect a refusal pass null here, which destroy has to accept.
    kestrune_aec_destroy(p);
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Far outside the sample range of -1 to 1 and exactly representable as a float, so an untouched
// element can be compared with ==.
constexpr float kSentinel = 12345.0f;

// The defaults describe a valid 10 ms call at 48 kHz: 480 samples in, 160 out. A row names only
// the fields it changes, and designated initialisers must follow the declaration order, so a new
// field's position matters.
struct ProcessCase {
  std::string name;
  int32_t frames = 480;
  int32_t output_frames = 160;
  int32_t delay_ms = 0;
  // A negative index leaves both input signals as they are.
  int bad_index = -1;  // sample to overwrite with `bad_value`
  float bad_value = 0.0f;
  bool in_render = false;
  bool null_render = false, null_capture = false, null_output = false;
  int32_t expected = 0;
};

class ProcessArguments : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessArguments, ValidatesBeforeProcessing) {
  const ProcessCase& c = GetParam();
  KestruneAecProcessor* p = kestrune_aec_create(48000, 1);
  ASSERT_NE(p, nullptr);
  // The output buffer is three times the 160 samples a valid call produces, which leaves room to
  // detect an overrun and gives the 480-sample output request real memory behind it.
  std::vector<float> render(480, 0.25f), capture(480, -0.25f), output(480, kSentinel);
  // The conditional yields the chosen vector itself, not a copy, so the assignment alters the
  // signal passed below.
  if (c.bad_index >= 0) (c.in_render ? render : capture)[c.bad_index] = c.bad_value;

  const int32_t result = kestrune_aec_process(
      p, c.null_render ? nullptr : render.data(), c.null_capture ? nullptr : capture.data(),
      c.null_output ? nullptr : output.data(), c.frames, c.output_frames, c.delay_ms);
  EXPECT_EQ(result, c.expected);
  // A refusal must leave all 480 elements alone, while a success may change only the first 160.
  if (c.expected != 0) {
    for (float v : output) ASSERT_EQ(v, kSentinel) << "output written on a rejected call";
  } else {
    for (int i = 0; i < 160; ++i) ASSERT_TRUE(std::isfinite(output[i]));
    for (int i = 160; i < 480; ++i) ASSERT_EQ(output[i], kSentinel) << "wrote past 160 samples";
  }
  kestrune_aec_destroy(p);
}

// Limits are tested from both sides: a delay of 500 passes and 501 fails; a sample of exactly 1 or
// -1 passes, and the next float beyond it fails. The denormal row shows that a tiny non-zero
// sample is valid input. Bad values sit at the first, middle and last indices, so a scan that
// skips an end of the frame is caught.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessArguments,
    ::testing::Values(
        ProcessCase{.name = "valid"}, ProcessCase{.name = "delay_500", .delay_ms = 500},
        ProcessCase{.name = "delay_501", .delay_ms = 501, .expected = -1},
        ProcessCase{.name = "delay_negative", .delay_ms = -1, .expected = -1},
        ProcessCase{.name = "output_frames_480", .output_frames = 480, .expected = -1},
        ProcessCase{.name = "output_frames_0", .output_frames = 0, .expected = -1},
        ProcessCase{.name = "frames_160_at_48k", .frames = 160, .expected = -1},
        ProcessCase{.name = "frames_negative", .frames = -480, .expected = -1},
        ProcessCase{.name = "null_render", .null_render = true, .expected = -1},
        ProcessCase{.name = "null_capture", .null_capture = true, .expected = -1},
        ProcessCase{.name = "null_output", .null_output = true, .expected = -1},
        ProcessCase{
            .name = "render_plus_one", .bad_index = 3, .bad_value = 1.0f, .in_render = true},
        ProcessCase{.name = "capture_minus_one", .bad_index = 479, .bad_value = -1.0f},
        ProcessCase{.name = "denormal", .bad_index = 7, .bad_value = 1e-40f},
        ProcessCase{.name = "render_above_one",
                    .bad_index = 0,
                    .bad_value = std::nextafter(1.0f, 2.0f),
                    .in_render = true,
                    .expected = -1},
        ProcessCase{.name = "capture_below_minus_one",
                    .bad_index = 479,
                    .bad_value = std::nextafter(-1.0f, -2.0f),
                    .expected = -1},
        ProcessCase{.name = "render_nan",
                    .bad_index = 240,
                    .bad_value = kNaN,
                    .in_render = true,
                    .expected = -1},
        ProcessCase{.name = "capture_nan", .bad_index = 0, .bad_value = kNaN, .expected = -1},
        ProcessCase{.name = "render_inf",
                    .bad_index = 479,
                    .bad_value = kInf,
                    .in_render = true,
                    .expected = -1},
        ProcessCase{
            .name = "capture_minus_inf", .bad_index = 100, .bad_value = -kInf, .expected = -1}),
    [](const auto& info) { return info.param.name; });

// The other arguments to process are valid, so the null handle alone must cause the -1. Destroy
// returns nothing to check; the test passes if the call simply returns.
TEST(NullHandle, IsRejectedOrIgnored) {
  float frame[480] = {};
  float out[160];
  EXPECT_EQ(kestrune_aec_process(nullptr, frame, frame, out, 480, 160, 0), -1);
  EXPECT_EQ(kestrune_aec_reset(nullptr), -1);
  kestrune_aec_destroy(nullptr);
}

// The same handle gets a bad frame and then a good one. Only capture[5] changes between the calls,
// from NaN to 0.5, so the second result shows that the refusal did not leave the processor in a
// failed state.
TEST(RejectedCall, LeavesProcessorUsable) {
  KestruneAecProcessor* p = kestrune_aec_create(16000, 0);
  ASSERT_NE(p, nullptr);
  float render[160] = {}, capture[160] = {}, out[160];
  capture[5] = kNaN;
  EXPECT_EQ(kestrune_aec_process(p, render, capture, out, 160, 160, 0), -1);
  capture[5] = 0.5f;
  EXPECT_EQ(kestrune_aec_process(p, render, capture, out, 160, 160, 0), 0);
  kestrune_aec_destroy(p);
}

}  // namespace
