// Mode 2 when the pipeline gives no linear output for a frame: a white-box test that puts a mock
// pipeline behind a real handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "api/make_ref_counted.h"
#include "frame_checks.h"
#include "kestrune_aec.h"
#include "modules/audio_processing/include/mock_audio_processing.h"
#include "processor.h"

namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

TEST(LinearOutput, MissingLinearOutputFailsTheFrameAndLeavesTheOutputAsItWas) {
  KestruneAecProcessor* handle = kestrune_aec_create(16000, 2);
  ASSERT_NE(handle, nullptr);
  auto pipeline = rtc::make_ref_counted<NiceMock<webrtc::test::MockAudioProcessing>>();
  // The capture path succeeds and writes its frame; only the linear output is missing.
  ON_CALL(*pipeline, ProcessStream(::testing::Matcher<const float* const*>(_), _, _,
                                   ::testing::Matcher<float* const*>(_)))
      .WillByDefault(Invoke([](const float* const*, const webrtc::StreamConfig&,
                               const webrtc::StreamConfig& out, float* const* dest) {
        std::fill(dest[0], dest[0] + out.num_frames(), 0.25f);
        return 0;
      }));
  ON_CALL(*pipeline, GetLinearAecOutput(_)).WillByDefault(Return(false));
  kestrune::aec::FromHandle(handle)->apm = pipeline;

  std::array<float, 160> render{}, capture{}, output;
  output.fill(-0.5f);
  EXPECT_EQ(kestrune_aec_process(handle, render.data(), capture.data(), output.data(), 160, 160, 0),
            -1);
  for (float sample : output) ASSERT_EQ(sample, -0.5f);

  // With the linear output present, the frame is that output, not the capture path's.
  ON_CALL(*pipeline, GetLinearAecOutput(_))
      .WillByDefault(Invoke([](rtc::ArrayView<std::array<float, 160>> linear) {
        linear[0].fill(0.125f);
        return true;
      }));
  EXPECT_EQ(kestrune_aec_process(handle, render.data(), capture.data(), output.data(), 160, 160, 0),
            0);
  for (float sample : output) ASSERT_EQ(sample, 0.125f);
  kestrune_aec_destroy(handle);
}

}  // namespace
