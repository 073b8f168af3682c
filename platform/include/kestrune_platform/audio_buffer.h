// Audio formats and PCM buffers of the audio engine (the target's format and PCM buffer roles).
// The engine works in one kind of format: 32-bit float, mono, non-interleaved, at a rate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune::platform {

enum class CommonFormat { kOther = 0, kFloat32 = 1, kInt16 = 3 };

class AudioFormat {
 public:
  // A format of `channels` channels at `rate`; null when it cannot be made: anything other than
  // 32-bit float, one channel, non-interleaved; a rate that is not finite or outside
  // 1 Hz..768 kHz; or the world's "formatCreate" fault.
  static std::shared_ptr<const AudioFormat> Create(CommonFormat format, double rate,
                                                   uint32_t channels, bool interleaved);

  double SampleRate() const { return rate_; }
  uint32_t ChannelCount() const { return 1; }
  CommonFormat GetCommonFormat() const { return CommonFormat::kFloat32; }
  bool IsInterleaved() const { return false; }
  bool IsEqual(const AudioFormat& other) const { return rate_ == other.rate_; }

  explicit AudioFormat(double rate) : rate_(rate) {}

 private:
  double rate_;
};

class PcmBuffer {
 public:
  // A buffer for `capacity` frames (1..16777216) in `format`; null for a null format or a
  // capacity out of range. The frame length starts at 0.
  static std::shared_ptr<PcmBuffer> Create(std::shared_ptr<const AudioFormat> format,
                                           uint32_t capacity);

  const std::shared_ptr<const AudioFormat>& Format() const { return format_; }
  uint32_t FrameCapacity() const { return capacity_; }
  uint32_t FrameLength() const { return length_; }
  // False (nothing changes) for a length above the capacity.
  bool SetFrameLength(uint32_t length);
  // One pointer per channel, each to FrameCapacity() samples.
  float* const* FloatChannelData() { return channels_; }
  const float* const* FloatChannelData() const { return channels_; }

  PcmBuffer(std::shared_ptr<const AudioFormat> format, uint32_t capacity);
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

 private:
  std::shared_ptr<const AudioFormat> format_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  std::vector<float> samples_;
  float* channels_[1];
};

// A point in time of an engine's audio thread: host time (mach_absolute_time units) and sample
// time (frames at `sampleRate` since the engine started).
struct AudioTime {
  uint64_t hostTime = 0;
  double sampleTime = 0;
  double sampleRate = 0;
};

}  // namespace kestrune::platform
