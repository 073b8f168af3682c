#include "io/io_pacer.h"

#include "io/io_shape.h"

namespace kestrune::platform {

// 480 frames at 48000 Hz give 10 ms, truncated to whole clock ticks.
ClockPacer::ClockPacer(const IoShape& shape)
    : period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(shape.buffer_frames / shape.rate))) {}

IoPacerFactory ClockPacer::Factory() {
  return [](const IoShape& shape) { return std::make_shared<ClockPacer>(shape); };
}

void ClockPacer::AwaitNextCycle(const std::atomic<bool>& stop) {
  const auto now = Clock::now();
  if (first_) {
    first_ = false;
    next_ = now;
    return;
  }
  next_ += period_;
  if (now - next_ > std::chrono::seconds(1)) next_ = now;  // fell far behind: do not race
  LockGuard lock(mutex_);
  wake_.WaitUntil(mutex_, next_, [&] { return stop.load(); });
}

void ClockPacer::Interrupt() {
  // Taking the lock orders the caller's stop flag before a waiter's check of it.
  { LockGuard lock(mutex_); }
  wake_.NotifyAll();
}

void PushedPacer::Push(uint64_t cycles) {
  if (cycles == 0) return;
  pending_.fetch_add(cycles, std::memory_order_release);
  wakes_.fetch_add(1, std::memory_order_release);
  wakes_.notify_all();
}

void PushedPacer::Restart() {
  pending_.store(0, std::memory_order_relaxed);
}

void PushedPacer::AwaitNextCycle(const std::atomic<bool>& stop) {
  for (;;) {
    // Read before the checks: a push or interrupt after them changes it, so the wait returns.
    const uint32_t seen = wakes_.load(std::memory_order_acquire);
    if (stop.load()) return;
    for (uint64_t pending = pending_.load(std::memory_order_acquire); pending > 0;)
      if (pending_.compare_exchange_weak(pending, pending - 1, std::memory_order_acquire)) return;
    wakes_.wait(seen, std::memory_order_acquire);
  }
}

void PushedPacer::Interrupt() {
  wakes_.fetch_add(1, std::memory_order_release);
  wakes_.notify_all();
}

}  // namespace kestrune::platform
