// For tests that show a path allocates nothing: linking counting_allocator.cpp into a test program
// replaces the global allocation functions with ones that count every allocation.
#pragma once

#include <array>
#include <atomic>

namespace kestrune::testing {

// Allocations made through operator new (every form) since the program started.
long Allocations();
// Those made by the calling thread: for a path that runs on a thread of its own while the
// program's other threads go on.
long ThreadAllocations();

// The calling thread's allocation count at each of the first kCalls calls of Take, for a path
// that calls it once a cycle. The first kWarm calls may allocate (buffers growing to their size);
// none after them may.
class ThreadAllocationCounts {
 public:
  static constexpr int kWarm = 20;
  static constexpr int kCalls = 80;

  void Take() {
    const int call = taken_.load();
    if (call >= kCalls) return;
    counts_[call] = ThreadAllocations();
    taken_.store(call + 1);
  }
  bool Complete() const { return taken_.load() >= kCalls; }
  // Calls counted so far (at most kCalls).
  int Taken() const { return taken_.load(); }
  // Allocations from the end of the warm-up to the last call counted.
  long Steady() const { return counts_[kCalls - 1] - counts_[kWarm]; }

 private:
  std::atomic<int> taken_{0};
  std::array<long, kCalls> counts_{};
};

}  // namespace kestrune::testing
