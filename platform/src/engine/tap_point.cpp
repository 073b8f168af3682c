#include "engine/tap_point.h"

#include <AudioToolbox/AudioUnit.h>
#include <mach/mach_time.h>

#include <algorithm>

namespace kestrune::platform::engine {
namespace {
constexpr double kEngineRate = 48000.0;
// Enough for a block that keeps its latest buffer until the next one arrives.
constexpr size_t kPooledBuffers = 3;
// The target takes a tap's buffer size as a request and delivers 100 ms and more whatever is
// asked; the stand-in does the same, so nothing above it comes to rely on small blocks.
constexpr uint32_t kSmallestDelivery = 4800;
}  // namespace

OSStatus TapPoint::Install(uint32_t size, NodeTapBlock block) {
  LockGuard lock(mutex_);
  if (tap_) return kAudioUnitErr_CannotDoInCurrentContext;
  auto tap = std::make_shared<Tap>();
  tap->size = std::max(size, kSmallestDelivery);
  tap->block = std::move(block);
  tap->format = std::make_shared<const AudioFormat>(kEngineRate);
  for (size_t i = 0; i < kPooledBuffers; ++i)
    tap->pool.push_back(std::make_shared<PcmBuffer>(tap->format, tap->size));
  tap_ = std::move(tap);
  return noErr;
}

void TapPoint::Remove() {
  std::shared_ptr<Tap> removed;
  {
    LockGuard lock(mutex_);
    removed = std::move(tap_);
    const auto me = std::this_thread::get_id();
    call_ended_.Wait(
        mutex_, [&]() REQUIRES(mutex_) { return calling_ == std::thread::id() || calling_ == me; });
  }
  // `removed` (and the block's captures) may be released here, outside mutex_.
}

bool TapPoint::Installed() const {
  LockGuard lock(mutex_);
  return tap_ != nullptr;
}

void TapPoint::Feed(const float* samples, uint32_t count, double sample_time) {
  std::shared_ptr<Tap> tap;
  {
    LockGuard lock(mutex_);
    if (!tap_) return;
    tap = tap_;
    calling_ = std::this_thread::get_id();
  }
  FeedTap(tap, samples, count, sample_time);
  tap.reset();  // the block's captures go before Remove returns, as they would without a call
  {
    LockGuard lock(mutex_);
    calling_ = std::thread::id();
  }
  call_ended_.NotifyAll();
}

void TapPoint::FeedTap(const std::shared_ptr<Tap>& tap, const float* samples, uint32_t count,
                       double sample_time) {
  uint32_t done = 0;
  while (done < count) {
    PcmBuffer& buffer = *tap->pool[tap->filling];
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
      LockGuard lock(mutex_);
      if (tap_ != tap) return;  // removed meanwhile (or by the block): no more calls
    }
    tap->block(tap->pool[tap->filling], when);
    NextBuffer(*tap);
  }
}

void TapPoint::NextBuffer(Tap& tap) {
  // A buffer the block kept is left to it until it lets go; one it did not keep is filled again.
  for (size_t i = 0; i < tap.pool.size(); ++i) {
    const size_t at = (tap.filling + i) % tap.pool.size();
    if (tap.pool[at].use_count() == 1) {
      tap.filling = at;
      tap.pool[at]->SetFrameLength(0);
      return;
    }
  }
  tap.filling = tap.pool.size();
  tap.pool.push_back(std::make_shared<PcmBuffer>(tap.format, tap.size));
}

}  // namespace kestrune::platform::engine
