// Compiled, never linked, by the platform_lock_annotations tests (platform/CMakeLists.txt): with no
// case defined it compiles cleanly; each KESTRUNE_PROBE_... case adds one misuse of the annotated
// locks that the clang build must refuse.
#include "kestrune_common/annotated_mutex.h"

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

}  // namespace kestrune::platform
