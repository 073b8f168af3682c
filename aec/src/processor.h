#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "estimator/sparse_echo.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "timeline/reference_timeline.h"

namespace kestrune::aec {

inline constexpr int kMaxInputFrame = 480;  // 10 ms at 48 kHz
inline constexpr int kOutputFrame = 160;    // 10 ms at 16 kHz
inline constexpr int kOutputRate = 16000;

enum Mode : int32_t {
  kConversionOnly = 0,
  kEchoCanceller = 1,
  kLinearEchoCanceller = 2,
  kSparseEcho = 3,
};

// The object behind a handle: one stream at one rate in one mode.
struct Processor {
  Processor(int32_t rate, int32_t processor_mode);

  // (Re)creates the pipelines for the mode, replacing any held before, and clears the
  // diagnostics. Does not initialise the pipelines. Throws on failure.
  void Build();

  // Initialises the pipelines Build made; returns the first non-zero module status.
  int Initialize();

  int32_t FrameLength() const { return sample_rate / 100; }

  // Runs one mono frame at the processor's rate through `pipeline`'s capture path, writing the
  // 160-sample 16 kHz result; returns the module's status.
  int Condition(webrtc::AudioProcessing& pipeline, const float* frame, float* out) const {
    const float* in_channels[] = {frame};
    float* out_channels[] = {out};
    return pipeline.ProcessStream(in_channels, input_config, output_config, out_channels);
  }

  const int32_t sample_rate;
  const int32_t mode;
  // Members are destroyed in reverse order: estimator, reference pipeline, primary pipeline,
  // then the timeline with its packets.
  ReferenceTimeline timeline;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  rtc::scoped_refptr<webrtc::AudioProcessing> reference_apm;  // sparse echo mode only
  std::unique_ptr<SparseEcho> sparse_echo;                    // sparse echo mode only
  std::array<float, kOutputFrame> diagnostic_capture{};
  std::array<float, kOutputFrame> diagnostic_render{};
  bool diagnostic_valid = false;
  // The primary pipeline's statistics after the last processed capture frame. The module hands
  // out each frame's figures at most once and keeps the first frame after a read, so they are
  // taken after every frame (modes 1 and 2; absent in the others).
  webrtc::AudioProcessingStats stats;
  webrtc::StreamConfig input_config;
  webrtc::StreamConfig output_config;

  // Per-frame scratch, sized for the largest frame so processing allocates nothing.
  std::array<float, kMaxInputFrame> reverse_scratch{};
  std::array<std::array<float, kOutputFrame>, 1> linear_scratch{};
  std::array<float, kOutputFrame> capture_scratch{};
  std::array<float, kOutputFrame> conditioned_render{};
  std::array<float, kOutputFrame> conditioned_capture{};
  std::array<float, kMaxInputFrame> timed_render{};
  std::array<float, kMaxInputFrame> silent_render{};
};

}  // namespace kestrune::aec
