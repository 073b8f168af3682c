// What decides when a device's next IO cycle is due. A device makes one pacer per run of its
// audio thread: the simulated machine paces by the monotonic clock, a machine whose audio arrives
// from elsewhere pushes a cycle as each buffer arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

struct IoShape;

class IoPacer {
 public:
  virtual ~IoPacer() = default;
  // Audio thread: returns when the next cycle is due (the first call: when the first one is),
  // or as soon as `stop` is set.
  virtual void AwaitNextCycle(const std::atomic<bool>& stop) = 0;
  // Any thread, after setting the `stop` flag a wait was given: ends that wait at once.
  virtual void Interrupt() = 0;
};

// Makes the pacer of one run of a device of this shape.
using IoPacerFactory = std::function<std::shared_ptr<IoPacer>(const IoShape& shape)>;

// A cycle every `buffer_frames / rate` seconds of the monotonic clock, the first at once. A
// thread that fell more than a second behind starts counting afresh instead of racing.
class ClockPacer final : public IoPacer {
 public:
  explicit ClockPacer(const IoShape& shape);
  static IoPacerFactory Factory();

  void AwaitNextCycle(const std::atomic<bool>& stop) override;
  void Interrupt() override;

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration period_;
  bool first_ = true;       // audio thread only
  Clock::time_point next_;  // audio thread only
  Mutex mutex_;             // guards nothing: it orders a stop before a waiter's check of it
  CondVar wake_;
};

// Cycles pushed: for audio that arrives on a thread of its own (a stream's callback pushes the
// cycles a buffer it delivers or wants makes). Cycles pushed while none waits are kept and run
// one after another; pushing a buffer's cycles at once wakes the audio thread once for them all.
// A push takes no lock and never waits, so it may come from an audio callback.
class PushedPacer final : public IoPacer {
 public:
  // Any thread.
  void Push(uint64_t cycles = 1);
  // Drops the cycles pushed and not yet run: a pacer handed to a new run starts from none.
  void Restart();

  void AwaitNextCycle(const std::atomic<bool>& stop) override;
  void Interrupt() override;

 private:
  std::atomic<uint64_t> pending_{0};
  // Bumped by every push and interrupt: the audio thread sleeps on it (an atomic wait).
  std::atomic<uint32_t> wakes_{0};
};

}  // namespace kestrune::platform
