#include "engine/tap_point.h"

#include <AudioToolbox/AudioUnit.h>
#include <mach/mach_time.h>

#include <algorithm>

namespace kestrune::platform::engine {
namespace {
constexpr double kEngineRate = 48000.0;
}

OSStatus TapPoint::Install(uint32_t size, NodeTapBlock block) {
  std::lock_guard lock(mutex_);
  if (tap_) return kAudioUnitErr_CannotDoInCurrentContext;
  auto tap = std::make_shared<Tap>();
  tap->size = size;
  tap->block = std::move(block);
  tap_ = std::move(tap);
  return noErr;
}

void TapPoint::Remove() {
  std::lock_guard call(call_mutex_);
  std::shared_ptr<Tap> removed;
  {
    std::lock_guard lock(mutex_);
    removed = std::move(tap_);
  }
  // `removed` (and the block's captures) may be released here, outside mutex_.
}

bool TapPoint::Installed() const {
  std::lock_guard lock(mutex_);
  return tap_ != nullptr;
}

void TapPoint::Feed(const float* samples, uint32_t count, double sample_time) {
  std::lock_guard call(call_mutex_);
  std::shared_ptr<Tap> tap;
  {
    std::lock_guard lock(mutex_);
    tap = tap_;
  }
  uint32_t done = 0;
  while (tap && done < count) {
    if (!tap->filling)
      tap->filling =
          std::make_shared<PcmBuffer>(std::make_shared<const AudioFormat>(kEngineRate), tap->size);
    PcmBuffer& buffer = *tap->filling;
    const uint32_t take = std::min(count - done, tap->size - buffer.FrameLength());
    std::copy(samples + done, samples + done + take,
              buffer.FloatChannelData()[0] + buffer.FrameLength());
    buffer.SetFrameLength(buffer.FrameLength() + take);
    done += take;
    if (buffer.FrameLength() < tap->size) break;
    std::shared_ptr<PcmBuffer> full = std::move(tap->filling);
    AudioTime when;
    when.hostTime = mach_absolute_time();
    when.sampleTime = sample_time + done - tap->size;
    when.sampleRate = kEngineRate;
    tap->block(full, when);
    std::lock_guard lock(mutex_);
    if (tap_ != tap) return;  // the block removed (or replaced) its tap
  }
}

}  // namespace kestrune::platform::engine
