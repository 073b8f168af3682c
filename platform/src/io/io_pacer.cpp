/*
 * Both pacers block the audio thread on a condition variable, one until a deadline, the other
 * until a count of pushed cycles is above zero; the caller's stop flag ends either wait.
 */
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
  // Counted from the last deadline, not from now, so a late wake does not delay later cycles: 50
  // ms behind, 10 ms periods return at once until caught up.
  next_ += period_;
  if (now - next_ > std::chrono::seconds(1)) next_ = now;  // fell far behind: do not race
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, next_, [&] { return stop.load(); });
}

void ClockPacer::Interrupt() {
  // Taking the lock orders the caller's stop flag before a waiter's check of it.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void PushedPacer::Push(uint64_t cycles) {
  if (cycles == 0) return;
  {
    std::lock_guard lock(mutex_);
    pending_ += cycles;
  }
  wake_.notify_all();
}

void PushedPacer::AwaitNextCycle(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return pending_ > 0 || stop.load(); });
  // A wake for a stop runs no cycle, so it uses none up.
  if (pending_ > 0 && !stop.load()) --pending_;
}

void PushedPacer::Interrupt() {
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

}  // namespace kestrune::platform
