/*
 * Keeps frames in a circular buffer addressed by two counters that never wrap to the capacity:
 * their difference is what waits, their remainder the place. Each side advances only its own
 * counter, with a release store after its copy, which the other side acquires before touching
 * those frames. A second ring of stamps works the same way beside it.
 */
#include "frame_ring.h"

#include <algorithm>

namespace kestrune::platform::live {

// `samples_` is sized from `channels_`, so that member must stay declared before it.
FrameRing::FrameRing(size_t capacity_frames, uint32_t channels, uint32_t rate, size_t stamp_slots)
    : channels_(std::max<uint32_t>(channels, 1)),
      rate_(rate),
      capacity_(capacity_frames),
      samples_(capacity_frames * channels_),
      stamps_(stamp_slots) {}

size_t FrameRing::Push(const float* interleaved, size_t frames, uint64_t first_ns) {
  const uint64_t write = written_.load(std::memory_order_relaxed);
  const uint64_t waiting = write - read_.load(std::memory_order_acquire);
  frames = std::min<size_t>(frames, capacity_ - waiting);
  if (frames == 0) return 0;
  for (size_t done = 0; done < frames;) {
    const size_t at = (write + done) % capacity_;
    // A copy stops at the buffer's end and goes on from its start: with capacity 8, 5 frames
    // written at 6 go as 2, then 3.
    const size_t run = std::min(frames - done, capacity_ - at);
    std::copy_n(interleaved + done * channels_, run * channels_, samples_.data() + at * channels_);
    done += run;
  }
  // The stamp is published before its frames, so a consumer that sees the frames finds it too.
  if (first_ns != 0 && !stamps_.empty()) {
    const uint64_t stamp = stamps_written_.load(std::memory_order_relaxed);
    if (stamp - stamps_read_.load(std::memory_order_acquire) < stamps_.size()) {
      stamps_[stamp % stamps_.size()] = {write, first_ns};
      stamps_written_.store(stamp + 1, std::memory_order_release);
    }
  }
  written_.store(write + frames, std::memory_order_release);
  return frames;
}

void FrameRing::TakeStampsUpTo(uint64_t frame) {
  uint64_t stamp = stamps_read_.load(std::memory_order_relaxed);
  const uint64_t end = stamps_written_.load(std::memory_order_acquire);
  for (; stamp < end && stamps_[stamp % stamps_.size()].frame <= frame; ++stamp)
    current_ = stamps_[stamp % stamps_.size()];
  stamps_read_.store(stamp, std::memory_order_release);
}

size_t FrameRing::Pop(float* out, size_t frames, uint64_t* first_ns) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  frames = std::min<size_t>(frames, written_.load(std::memory_order_acquire) - read);
  if (frames == 0) return 0;
  for (size_t done = 0; done < frames;) {
    const size_t at = (read + done) % capacity_;
    const size_t run = std::min(frames - done, capacity_ - at);
    std::copy_n(samples_.data() + at * channels_, run * channels_, out + done * channels_);
    done += run;
  }
  if (!stamps_.empty()) {
    TakeStampsUpTo(read);
    // A stamp of 5000000 ns at frame 1000 puts frame 1480 at 15000000 ns when the rate is 48000.
    if (first_ns != nullptr)
      *first_ns = current_.ns == 0 || rate_ == 0
                      ? 0
                      : current_.ns + (read - current_.frame) * 1000000000ull / rate_;
  } else if (first_ns != nullptr) {
    *first_ns = 0;
  }
  read_.store(read + frames, std::memory_order_release);
  return frames;
}

void FrameRing::Trim(size_t most) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  const uint64_t waiting = written_.load(std::memory_order_acquire) - read;
  // With 100 waiting and `most` 60, 40 are skipped; their stamps stay until the next pop takes
  // them.
  if (waiting > most) read_.store(read + (waiting - most), std::memory_order_release);
}

size_t FrameRing::Waiting() const {
  return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

void FrameRing::Clear() {
  // The counters meet instead of returning to 0, so frame indexes keep growing across a clear.
  read_.store(written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  stamps_read_.store(stamps_written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  current_ = {};
}

}  // namespace kestrune::platform::live
