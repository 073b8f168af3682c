// What decides when a device's next IO cycle is due. A device makes one pacer per run of its
// audio thread: the simulated machine paces by the monotonic clock, a machine whose audio arrives
// from elsewhere pushes a cycle as each buffer arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
  bool first_ = true;  // audio thread only
  Clock::time_point next_;
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Cycles pushed: for audio that arrives on a thread of its own (a stream's callback pushes the
// cycles a buffer it delivers or wants makes). Cycles pushed while none waits are kept and run
// one after another; pushing a buffer's cycles at once wakes the audio thread once for them all.
class PushedPacer final : public IoPacer {
 public:
  // Any thread.
  void Push(uint64_t cycles = 1);

  void AwaitNextCycle(const std::atomic<bool>& stop) override;
  void Interrupt() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t pending_ = 0;
};

// The pacer factory of a device whose endpoint pushes its cycles: each run's PushedPacer is put in
// `shared->pacer` (under `shared->mutex`), where the threads that bring the audio find it.
template <class Shared>
IoPacerFactory PushedPacersInto(std::shared_ptr<Shared> shared) {
  return [shared = std::move(shared)](const IoShape&) {
    auto pacer = std::make_shared<PushedPacer>();
    std::lock_guard lock(shared->mutex);
    shared->pacer = pacer;
    return pacer;
  };
}

}  // namespace kestrune::platform
