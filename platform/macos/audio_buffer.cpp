// The engine's formats and PCM buffers are plain values here as in every build; the engine roles
// turn them into the framework's AVAudioFormat and AVAudioPCMBuffer where a call needs one.
#include "kestrune_platform/audio_buffer.h"

#include <cmath>

namespace kestrune::platform {
namespace {
constexpr uint32_t kLargestBuffer = 1u << 24;
}

std::shared_ptr<const AudioFormat> AudioFormat::Create(CommonFormat format, double rate,
                                                       uint32_t channels, bool interleaved) {
  if (format != CommonFormat::kFloat32 || channels != 1 || interleaved) return nullptr;
  if (!std::isfinite(rate) || rate < 1.0 || rate > 768000.0) return nullptr;
  return std::make_shared<const AudioFormat>(rate);
}

PcmBuffer::PcmBuffer(std::shared_ptr<const AudioFormat> format, uint32_t capacity)
    : format_(std::move(format)), capacity_(capacity), samples_(capacity, 0.0f) {
  channels_[0] = samples_.data();
}

std::shared_ptr<PcmBuffer> PcmBuffer::Create(std::shared_ptr<const AudioFormat> format,
                                             uint32_t capacity) {
  if (!format || capacity == 0 || capacity > kLargestBuffer) return nullptr;
  return std::make_shared<PcmBuffer>(std::move(format), capacity);
}

bool PcmBuffer::SetFrameLength(uint32_t length) {
  if (length > capacity_) return false;
  length_ = length;
  return true;
}

}  // namespace kestrune::platform
