/*
 * Decides whether audio requests fit fixed limits and builds the one-channel PCM buffer. The two
 * checks depend on their arguments alone and change nothing. A buffer starts in Create, which
 * refuses bad arguments with null, and SetFrameLength then keeps the used length within the
 * capacity.
 */
#include "role_contract.h"

#include <AudioToolbox/AudioUnit.h>

#include <cmath>

namespace kestrune::platform {
namespace {
constexpr uint32_t kLargestBuffer = 1u << 24;
constexpr uint32_t kLargestTap = 192000;
}  // namespace

namespace roles {

bool IsSupportedFormat(CommonFormat format, double rate, uint32_t channels, bool interleaved) {
  if (format != CommonFormat::kFloat32 || channels != 1 || interleaved) return false;
  return std::isfinite(rate) && rate >= 1.0 && rate <= 768000.0;
}

OSStatus TapRequestStatus(bool tappable_node, uint32_t bus, uint32_t buffer_size,
                          const std::shared_ptr<const AudioFormat>& format, bool has_block) {
  // The order of these tests decides the status when several things are wrong: bus 1 with size 0
  // gives kAudioUnitErr_InvalidElement. A null format skips the rate test.
  if (!tappable_node) return kAudioUnitErr_CannotDoInCurrentContext;
  if (bus != 0) return kAudioUnitErr_InvalidElement;
  if (buffer_size == 0 || buffer_size > kLargestTap || !has_block)
    return kAudioUnitErr_InvalidParameter;
  if (format && format->SampleRate() != kEngineRate) return kAudioUnitErr_FormatNotSupported;
  return noErr;
}

}  // namespace roles

// The PCM buffer is a plain value on every platform; the macOS roles copy it to and from the
// framework's buffers where a call needs one.
PcmBuffer::PcmBuffer(std::shared_ptr<const AudioFormat> format, uint32_t capacity)
    : format_(std::move(format)), capacity_(capacity), samples_(capacity, 0.0f) {
  // This points into the storage of samples_, so resizing the vector later would leave it
  // dangling.
  channels_[0] = samples_.data();
}

std::shared_ptr<PcmBuffer> PcmBuffer::Create(std::shared_ptr<const AudioFormat> format,
                                             uint32_t capacity) {
  if (!format || capacity == 0 || capacity > kLargestBuffer) return nullptr;
  return std::make_shared<PcmBuffer>(std::move(format), capacity);
}

bool PcmBuffer::SetFrameLength(uint32_t length) {
  // A refused length leaves the previous one in force.
  if (length > capacity_) return false;
  length_ = length;
  return true;
}

}  // namespace kestrune::platform
