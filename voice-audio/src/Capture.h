// A single-producer single-consumer ring of mono float samples: an engine tap pushes, the
// stream loop takes 480-sample blocks. 2 s at 48 kHz; a push that does not fit marks an overrun.
#pragma once

#include <kestrune_platform/audio_buffer.h>

#include <array>
#include <atomic>
#include <cstdint>

class Capture {
 public:
  static constexpr uint64_t kCapacity = 96000;

  // Producer: copies channel 0 of the buffer in, or sets the overrun flag and drops it when it
  // has no float data or does not fit.
  void Push(const kestrune::platform::PcmBuffer& buffer);

  // Consumer: samples ready to take.
  uint64_t Available() const {
    return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  // Consumer: copies the next count samples out (count <= Available()).
  void Take(float* out, uint64_t count);

  bool overrun() const { return overrun_.load(std::memory_order_relaxed); }

 private:
  std::array<float, kCapacity> samples_{};
  // Each side stores its own counter only after its samples are in place or copied out, with
  // release, and loads the other's with acquire.
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<bool> overrun_{false};
};
