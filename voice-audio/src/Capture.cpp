/*
 * Moves samples through the ring with two counters that only grow: a counter modulo kCapacity is
 * the array position, and their difference is the fill level.
 */
#include "Capture.h"

#include <algorithm>

void Capture::Push(const kestrune::platform::PcmBuffer& buffer) {
  const uint64_t n = buffer.FrameLength();
  const float* const* channels = buffer.FloatChannelData();
  const uint64_t written = written_.load(std::memory_order_relaxed);
  if (channels == nullptr || channels[0] == nullptr ||
      written + n - read_.load(std::memory_order_acquire) > kCapacity) {
    // The flag stays set, and the whole buffer is dropped.
    overrun_.store(true, std::memory_order_relaxed);
    return;
  }
  const uint64_t start = written % kCapacity;
  // A block crossing the end is split: with written at 95900 and n 480, 100 samples fill the tail
  // and 380 go to the front.
  const uint64_t first = std::min(n, kCapacity - start);
  std::copy_n(channels[0], first, samples_.begin() + static_cast<ptrdiff_t>(start));
  std::copy_n(channels[0] + first, n - first, samples_.begin());
  written_.store(written + n, std::memory_order_release);
}

void Capture::Take(float* out, uint64_t count) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  const uint64_t start = read % kCapacity;
  const uint64_t first = std::min(count, kCapacity - start);
  std::copy_n(samples_.begin() + static_cast<ptrdiff_t>(start), first, out);
  std::copy_n(samples_.begin(), count - first, out + first);
  read_.store(read + count, std::memory_order_release);
}
