// Compiled, never linked, by the platform_lock_annotations tests (platform/CMakeLists.txt): with no
// case defined it compiles cleanly; each KESTRUNE_PROBE_... case adds one misuse of the annotated
// locks that the clang build must refuse. The libpulse layer's main-loop lock is declared only
// (`kestrune_pulse/main_loop.h` names no libpulse header), which is all the analysis needs.
#include "kestrune_common/annotated_mutex.h"
#include "kestrune_pulse/main_loop.h"

namespace kestrune::platform {

class Probe {
 public:
  void InOrder() {
    LockGuard outer(outer_);
    LockGuard inner(inner_);
    ++count_;
  }
  void WaitsAndRelocks() {
    UniqueLock lock(inner_);
    wake_.Wait(inner_, [&]() REQUIRES(inner_) { return count_ > 0; });
    lock.unlock();
    lock.lock();
    --count_;
  }
  int CountLocked() const REQUIRES(inner_) { return count_; }

#if defined(KESTRUNE_PROBE_UNGUARDED)
  void Unguarded() {
    ++count_;
  }
#elif defined(KESTRUNE_PROBE_OUT_OF_ORDER)
  void OutOfOrder() {
    LockGuard inner(inner_);
    LockGuard outer(outer_);
  }
#elif defined(KESTRUNE_PROBE_AFTER_UNLOCK)
  void AfterUnlock() {
    UniqueLock lock(inner_);
    lock.unlock();
    ++count_;
  }
#elif defined(KESTRUNE_PROBE_PREDICATE_UNANNOTATED)
  void PredicateUnannotated() {
    LockGuard lock(inner_);
    wake_.Wait(inner_, [&] { return count_ > 0; });
  }
#elif defined(KESTRUNE_PROBE_WAIT_UNHELD)
  void WaitUnheld() {
    wake_.Wait(inner_, [] { return true; });
  }
#elif defined(KESTRUNE_PROBE_LOCKED_CALL_UNHELD)
  int LockedCallUnheld() const {
    return CountLocked();
  }
#endif

 private:
  mutable Mutex outer_ ACQUIRED_BEFORE(inner_);
  mutable Mutex inner_;
  CondVar wake_;
  int count_ GUARDED_BY(inner_) = 0;
};

// The shape of the libpulse layer's objects: what the main-loop thread keeps, under the session's
// libpulse lock, and a lock of the object's own taken inside it.
class MainLoopProbe {
 public:
  explicit MainLoopProbe(live::MainLoop& loop) : loop_(&loop) {}

  void FromAnotherThread() {
    LockGuard held(*loop_);
    ++queued_;
    AnswerLocked();
  }
  // A libpulse callback: the main-loop thread holds the lock while it runs.
  static void OnEvent(void* user) {
    auto* self = static_cast<MainLoopProbe*>(user);
    self->loop_->AssertHeld();
    ++self->queued_;
    LockGuard state(self->state_mutex_);
    self->loop_->Signal();
  }
  void AnswerLocked() REQUIRES(loop_) {
    while (queued_ > 0) loop_->Wait();
  }

#if defined(KESTRUNE_PROBE_MAIN_LOOP_UNGUARDED)
  void Unguarded() {
    ++queued_;
  }
#elif defined(KESTRUNE_PROBE_CALLBACK_UNASSERTED)
  static void OnUnasserted(void* user) {
    ++static_cast<MainLoopProbe*>(user)->queued_;
  }
#elif defined(KESTRUNE_PROBE_LOCK_IN_CALLBACK)
  static void OnLocking(void* user) {
    auto* self = static_cast<MainLoopProbe*>(user);
    self->loop_->AssertHeld();
    LockGuard held(*self->loop_);
  }
#elif defined(KESTRUNE_PROBE_MAIN_LOOP_INSIDE_OWN_LOCK)
  void InsideOwnLock() {
    LockGuard state(state_mutex_);
    LockGuard held(*loop_);
  }
#elif defined(KESTRUNE_PROBE_MAIN_LOOP_WAIT_UNHELD)
  void WaitUnheld() {
    loop_->Wait();
  }
#endif

 private:
  live::MainLoop* const loop_;
  int queued_ GUARDED_BY(loop_) = 0;
  Mutex state_mutex_ ACQUIRED_AFTER(loop_);
};

}  // namespace kestrune::platform
