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
  std::shared_ptr<Tap> removed;
  {
    std::unique_lock lock(mutex_);
    removed = std::move(tap_);
    const auto me = std::this_thread::get_id();
    call_ended_.wait(lock, [&] { return calling_ == std::thread::id() || calling_ == me; });
  }
  // `removed` (and the block's captures) may be released here, outside mutex_.
}

bool TapPoint::Installed() const {
  std::lock_guard lock(mutex_);
  return tap_ != nullptr;
}

void TapPoint::Feed(const float* samples, uint32_t count, double sample_time) {
  std::shared_ptr<Tap> tap;
  {
    std::lock_guard lock(mutex_);
    if (!tap_) return;
    tap = tap_;
    calling_ = std::this_thread::get_id();
  }
  FeedTap(tap, samples, count, sample_time);
  tap.reset();  // the block's captures go before Remove returns, as they would without a call
  {
    std::lock_guard lock(mutex_);
    calling_ = std::thread::id();
  }
  call_ended_.notify_all();
}

void TapPoint::FeedTap(const std::shared_ptr<Tap>& tap, const float* samples, uint32_t count,
                       double sample_time) {
  uint32_t done = 0;
  while (done < count) {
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
    AudioTime when;
    when.hostTime = mach_absolute_time();
    when.sampleTime = sample_time + done - tap->size;
    when.sampleRate = kEngineRate;
    {
      std::lock_guard lock(mutex_);
      if (tap_ != tap) return;  // removed meanwhile (or by the block): no more calls
    }
    tap->block(tap->filling, when);
    // A buffer the block kept is left to it; one it did not keep is filled again.
    if (tap->filling.use_count() == 1)
      tap->filling->SetFrameLength(0);
    else
      tap->filling.reset();
  }
}

}  // namespace kestrune::platform::engine
