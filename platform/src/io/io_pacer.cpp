#include "io/io_pacer.h"

#include "io/io_shape.h"

namespace kestrune::platform {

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
  {
    LockGuard lock(mutex_);
    pending_ += cycles;
  }
  wake_.NotifyAll();
}

void PushedPacer::AwaitNextCycle(const std::atomic<bool>& stop) {
  LockGuard lock(mutex_);
  wake_.Wait(mutex_, [&]() REQUIRES(mutex_) { return pending_ > 0 || stop.load(); });
  if (pending_ > 0 && !stop.load()) --pending_;
}

void PushedPacer::Interrupt() {
  { LockGuard lock(mutex_); }
  wake_.NotifyAll();
}

}  // namespace kestrune::platform
