// Cycles an engine rendered, on their way from the thread that renders them (the microphone's,
// so that what the microphone heard is processed the moment it arrives) to the playback stream
// that plays them: a single-producer single-consumer ring of whole cycles, each with the capture
// time of the microphone cycle heard while it was rendered. Neither side ever waits.
//
// The two streams run on the clocks of two devices. The ring absorbs the jitter between them: the
// consumer starts taking once `primed` cycles wait (2 unless told), and when it finds the ring
// empty (the microphone late, or slower than the output) it plays silence and waits for `primed`
// again. A backlog is delay nobody needs: when more than `most` wait (6 unless told; a faster
// microphone), or more than `primed` waited at every take for a second (a late microphone that
// caught up in a burst), the oldest are dropped down to `primed`; a producer that finds all slots
// taken drops its own cycle. On one device clock, once running, only a stalled microphone causes
// any of this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::platform::live {

class RenderedCycles {
 public:
  static constexpr size_t kTakesASecond = 100;

  // `cycle_samples`: interleaved samples in a cycle; 1 <= `primed` <= `most`.
  explicit RenderedCycles(size_t cycle_samples, size_t primed = 2, size_t most = 6);

  // When a cycle was rendered, and when the microphone cycle heard with it was captured
  // (monotonic ns; 0: unknown).
  struct Times {
    uint64_t rendered_ns = 0;
    uint64_t captured_ns = 0;
  };

  // Producer: the slot the next cycle is rendered into (zeroed; a spare one while the ring is
  // full), then Commit with its times.
  float* Next();
  void Commit(Times times);

  // Consumer: copies the oldest cycle to `out` and returns true with its times; false (and `out`
  // silent) while the ring is priming or ran dry.
  bool Take(float* out, Times& times);

  // Cycles dropped for a full ring, and cycles of silence played for an empty one (any thread).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Starved() const { return starved_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::vector<float> samples;
    Times times;
  };

  const size_t cycle_samples_;
  const size_t primed_cycles_;
  const size_t most_;
  std::vector<Slot> slots_;           // two more than `most_`
  std::atomic<uint64_t> written_{0};  // by the producer
  std::atomic<uint64_t> read_{0};     // by the consumer
  std::vector<float> spare_;          // producer: where a cycle that finds no slot is rendered
  bool full_ = false;                 // producer: Next handed out the spare
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> starved_{0};
  // Consumer only.
  bool primed_ = false;
  uint64_t least_waiting_ = UINT64_MAX;  // the fewest cycles waiting at a take in this second
  size_t takes_ = 0;                     // takes in this second
};

}  // namespace kestrune::platform::live
