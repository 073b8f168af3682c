// The lock of the driver's client and rate state. The server's calls must never see an
// exception, and std::mutex::lock may throw; this lock cannot fail: a flag taken by exchange,
// with waiters parked on the flag itself instead of spinning.
#pragma once

#include <atomic>

class StateLock {
 public:
  void lock() noexcept {
    while (taken_.test_and_set(std::memory_order_acquire))
      taken_.wait(true, std::memory_order_relaxed);
  }
  bool try_lock() noexcept { return !taken_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept {
    taken_.clear(std::memory_order_release);
    taken_.notify_one();
  }

 private:
  std::atomic_flag taken_;
};
