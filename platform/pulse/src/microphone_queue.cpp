#include "kestrune_pulse/microphone_queue.h"

#include <algorithm>
#include <cmath>

namespace kestrune::platform::live {

namespace {

size_t PowerOfTwoAtLeast(size_t n) {
  size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

}  // namespace

MicrophoneQueue::MicrophoneQueue(uint32_t rate, double seconds, double slack_seconds)
    : rate_(rate),
      slack_(static_cast<size_t>(rate * slack_seconds)),
      ring_(PowerOfTwoAtLeast(static_cast<size_t>(rate * seconds))),
      mask_(ring_.size() - 1) {
  // Room for a pop of a whole second at any rate up to twice the recorded one, so the render
  // thread never allocates.
  taken_.reserve(2 * size_t{rate} + 2);
}

void MicrophoneQueue::Push(const float* samples, size_t count, uint64_t captured_ns) {
  const uint64_t write = written_.load(std::memory_order_relaxed);
  if (captured_ns != 0) {
    // A reader that sees either new value sees the odd count before it (release), and retries.
    const uint64_t sequence = anchor_sequence_.load(std::memory_order_relaxed);
    anchor_sequence_.store(sequence + 1, std::memory_order_relaxed);
    anchor_index_.store(write, std::memory_order_release);
    anchor_ns_.store(captured_ns, std::memory_order_release);
    anchor_sequence_.store(sequence + 2, std::memory_order_release);
  }
  const uint64_t read = read_.load(std::memory_order_acquire);
  count = std::min(count, ring_.size() - size_t(write - read));
  for (size_t i = 0; i < count; ++i) ring_[(write + i) & mask_] = samples[i];
  written_.store(write + count, std::memory_order_release);
}

size_t MicrophoneQueue::Available() const {
  return size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

size_t MicrophoneQueue::Take(float* out, size_t count) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  count = std::min(count, Available());
  for (size_t i = 0; i < count; ++i) out[i] = ring_[(read + i) & mask_];
  read_.store(read + count, std::memory_order_release);
  return count;
}

void MicrophoneQueue::Skip(size_t count) {
  read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

uint64_t MicrophoneQueue::CaptureTimeOf(uint64_t index) const {
  // A few tries only: a producer preempted while it writes must not hold up the render.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint64_t before = anchor_sequence_.load(std::memory_order_acquire);
    const uint64_t anchor_index = anchor_index_.load(std::memory_order_acquire);
    const uint64_t anchor_ns = anchor_ns_.load(std::memory_order_acquire);
    if ((before & 1) || anchor_sequence_.load(std::memory_order_relaxed) != before) continue;
    if (anchor_ns == 0) return 0;
    const int64_t offset_ns =
        (int64_t(index) - int64_t(anchor_index)) * int64_t{1000000000} / int64_t{rate_};
    return uint64_t(int64_t(anchor_ns) + offset_ns);
  }
  return 0;
}

size_t MicrophoneQueue::Pop(size_t count, double rate, float* out) {
  const double step = double(rate_) / rate;
  // How many recorded samples this pop consumes (the interpolation below steps the same way).
  size_t needed = 0;
  if (step == 1.0) {
    needed = count;
  } else {
    double phase = phase_;
    for (size_t i = 0; i < count; ++i, phase += step)
      while (phase >= 1.0) ++needed, phase -= 1.0;
  }
  needed = std::min(needed, taken_.capacity());

  // Slack beyond what a pop takes, so that a delivery a little later than usual does not leave
  // the render without samples.
  const size_t margin = slack_;
  size_t queued = Available();
  if (!started_ && queued < needed + margin) {
    std::fill(out, out + count, 0.0f);
    return 0;
  }
  if (!started_ && queued - needed > 2 * margin) {
    // Slack above twice the slack when the read-out starts (a producer that pushes whole cycles
    // of more than the slack) is cut at once, as it would be after a second below.
    Skip(queued - needed - margin);
    queued = needed + margin;
  }
  started_ = true;
  const size_t late = std::min<uint64_t>(owed_, queued);
  Skip(late);
  owed_ -= late;
  queued -= late;
  if (queued > needed + rate_ / 10) {
    Skip(queued - needed - margin);
    queued = needed + margin;
  }
  // A backlog that never falls below two cycles of slack for a second is delay nobody needs (the
  // start of the stream came in larger blocks): cut it to one.
  least_slack_ = std::min(least_slack_, queued - std::min(queued, needed));
  watched_ += needed;
  if (watched_ >= rate_) {
    if (least_slack_ > 2 * margin) {
      Skip(least_slack_ - margin);
      queued -= least_slack_ - margin;
    }
    least_slack_ = SIZE_MAX;
    watched_ = 0;
  }
  queued_at_last_pop_.store(queued, std::memory_order_relaxed);
  captured_at_last_pop_ = queued > 0 ? CaptureTimeOf(read_.load(std::memory_order_relaxed)) : 0;

  taken_.resize(needed);
  const size_t got = Take(taken_.data(), needed);
  std::fill(taken_.begin() + static_cast<std::ptrdiff_t>(got), taken_.end(), 0.0f);
  // Silence stands in for what is missing; a gap longer than the backlog limit is a stall, not a
  // late delivery, and what comes after it is not skipped.
  owed_ = std::min<uint64_t>(owed_ + (needed - got), rate_ / 10);

  if (step == 1.0) {
    std::copy(taken_.begin(), taken_.end(), out);
    std::fill(out + needed, out + count, 0.0f);  // beyond what one pop may take
    return got;
  }
  size_t next = 0;
  size_t heard = 0;
  for (size_t i = 0; i < count; ++i, phase_ += step) {
    while (phase_ >= 1.0 && next < taken_.size()) {
      previous_ = current_;
      current_ = taken_[next++];
      phase_ -= 1.0;
    }
    out[i] = previous_ + (current_ - previous_) * float(phase_);
    heard += next <= got ? 1 : 0;  // the samples it stands between were recorded
  }
  return heard;
}

}  // namespace kestrune::platform::live
