/*
 * Carries rendered sample cycles, each with its times, from one producer thread to one consumer
 * through a ring of slots, without a lock. The producer fills the buffer from `Next` and then
 * calls `Commit`; the consumer's `Take` copies the oldest cycle it keeps, or gives silence until
 * enough cycles wait. Only the producer advances `written_`, and only the consumer advances
 * `read_`.
 */
#include "kestrune_pulse/rendered_cycles.h"

#include <algorithm>

namespace kestrune::platform::live {

RenderedCycles::RenderedCycles(size_t cycle_samples, size_t primed, size_t most)
    : cycle_samples_(cycle_samples),
      primed_cycles_(std::max<size_t>(primed, 1)),
      most_(std::max(most, primed_cycles_)),
      slots_(most_ + 2),
      spare_(cycle_samples) {
  for (Slot& slot : slots_) slot.samples.resize(cycle_samples);
}

float* RenderedCycles::Next() {
  const uint64_t write = written_.load(std::memory_order_relaxed);
  // A full ring still gives the producer a buffer, the spare, and `Commit` then counts that cycle
  // as dropped.
  full_ = write - read_.load(std::memory_order_acquire) >= slots_.size();
  std::vector<float>& samples = full_ ? spare_ : slots_[write % slots_.size()].samples;
  std::fill(samples.begin(), samples.end(), 0.0f);
  return samples.data();
}

void RenderedCycles::Commit(Times times) {
  if (full_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t write = written_.load(std::memory_order_relaxed);
  slots_[write % slots_.size()].times = times;
  written_.store(write + 1, std::memory_order_release);
}

bool RenderedCycles::Take(float* out, Times& times) {
  uint64_t read = read_.load(std::memory_order_relaxed);
  const uint64_t waiting = written_.load(std::memory_order_acquire) - read;
  if (waiting == 0) primed_ = false;
  if (!primed_ && waiting < primed_cycles_) {
    if (read > 0) starved_.fetch_add(1, std::memory_order_relaxed);
    std::fill(out, out + cycle_samples_, 0.0f);
    return false;
  }
  primed_ = true;
  least_waiting_ = std::min(least_waiting_, waiting);
  // With 2 primed and at most 4, 5 waiting cycles give an excess of 3: this call takes one of the
  // 2 left.
  uint64_t excess = waiting > most_ ? waiting - primed_cycles_ : 0;
  if (++takes_ == kTakesASecond) {
    if (least_waiting_ > primed_cycles_) excess = std::max(excess, least_waiting_ - primed_cycles_);
    least_waiting_ = UINT64_MAX;
    takes_ = 0;
  }
  if (excess) {
    read += excess;
    dropped_.fetch_add(excess, std::memory_order_relaxed);
  }
  const Slot& slot = slots_[read % slots_.size()];
  std::copy(slot.samples.begin(), slot.samples.end(), out);
  times = slot.times;
  read_.store(read + 1, std::memory_order_release);
  return true;
}

}  // namespace kestrune::platform::live
