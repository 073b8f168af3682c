// What a microphone recorded, on its way from the record stream's IO thread to the thread that
// renders the engine's output: a single-producer single-consumer ring, read out a render cycle at
// a time at the render's rate. Neither side ever waits for the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::platform::live {

class MicrophoneQueue {
 public:
  // `rate`: the recorded samples' rate; the ring holds `seconds` of them. `slack_seconds`: what
  // the read-out keeps queued beyond a pop's need (see Pop).
  explicit MicrophoneQueue(uint32_t rate, double seconds = 4.0, double slack_seconds = 0.01);

  // Producer (the record thread): appends mono samples, the first of them captured at
  // `captured_ns` (monotonic clock; 0: unknown); what does not fit is dropped.
  void Push(const float* samples, size_t count, uint64_t captured_ns = 0);

  // Consumer (one thread at a time): writes `count` samples at `rate` to `out`, interpolated
  // linearly when `rate` differs from the recorded rate, silence where nothing was recorded yet.
  // Returns how many of them came from the microphone.
  //
  // Alignment: the read-out starts once a pop's worth and the slack are queued (slack above
  // twice the slack then is cut to the slack at once). After that,
  // samples that arrive later than they were needed are skipped when they come (silence stood in
  // for them), so the delay from recording to read-out stays what it was; a backlog beyond 100 ms
  // (a server that delivered a long block at once) is cut down to the slack, and so is slack that
  // stayed above twice the slack for a whole second. Reading out
  // at a lower rate interpolates without a low-pass: content above the new rate's half aliases.
  size_t Pop(size_t count, double rate, float* out);

  // Samples waiting when the last pop began, after its skips (any thread).
  size_t QueuedAtLastPop() const { return queued_at_last_pop_.load(std::memory_order_relaxed); }
  // When the first sample of the last pop was captured, from the pushes' capture times
  // (monotonic ns; 0 when unknown or the pop heard nothing). Consumer thread.
  uint64_t CapturedAtLastPop() const { return captured_at_last_pop_; }
  uint32_t Rate() const { return rate_; }

 private:
  size_t Available() const;
  // Takes up to `count` samples into `out`; returns how many there were.
  size_t Take(float* out, size_t count);
  void Skip(size_t count);
  uint64_t CaptureTimeOf(uint64_t index) const;

  const uint32_t rate_;
  const size_t slack_;
  std::vector<float> ring_;
  const size_t mask_;
  std::atomic<uint64_t> written_{0};  // by the producer
  std::atomic<uint64_t> read_{0};     // by the consumer
  std::atomic<size_t> queued_at_last_pop_{0};
  // The capture time of the sample at `anchor_index_`, written by the producer under a sequence
  // count (odd while it writes) so that the consumer reads a matching pair without waiting.
  std::atomic<uint64_t> anchor_sequence_{0};
  std::atomic<uint64_t> anchor_index_{0};
  std::atomic<uint64_t> anchor_ns_{0};

  // Consumer only.
  std::vector<float> taken_;  // this pop's recorded samples, before interpolation
  bool started_ = false;
  uint64_t owed_ = 0;              // samples that silence stood in for, skipped when they arrive
  size_t least_slack_ = SIZE_MAX;  // the least backlog beyond a pop's need in this second
  size_t watched_ = 0;             // samples popped in this second
  double phase_ = 1.0;             // interpolation: position past `previous_`, in recorded samples
  float previous_ = 0.0f;
  float current_ = 0.0f;
  uint64_t captured_at_last_pop_ = 0;
};

}  // namespace kestrune::platform::live
