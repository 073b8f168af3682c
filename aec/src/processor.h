#pragma once

#include <array>
#include <cstdint>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"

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

  const int32_t sample_rate;
  const int32_t mode;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  rtc::scoped_refptr<webrtc::AudioProcessing> reference_apm;  // sparse echo mode only
  std::array<float, kOutputFrame> diagnostic_capture{};
  std::array<float, kOutputFrame> diagnostic_render{};
  bool diagnostic_valid = false;
  webrtc::StreamConfig input_config;
  webrtc::StreamConfig output_config;

  // Per-frame scratch, sized for the largest frame so processing allocates nothing.
  std::array<float, kMaxInputFrame> reverse_scratch{};
  std::array<std::array<float, kOutputFrame>, 1> linear_scratch{};
};

}  // namespace kestrune::aec
