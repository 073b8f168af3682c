// The platform's lock types, carrying clang's capability attributes so that -Wthread-safety checks
// which lock guards which field, which functions need a lock held, and the order locks are taken
// in. libstdc++'s std::mutex carries none, so the analysis cannot see through it. On compilers
// without the attributes the macros expand to nothing and these are plain std:: locks.
//
// A wait on a CondVar names the mutex it releases and takes again; a predicate reading guarded
// fields says so with REQUIRES on the lambda: `wake_.Wait(mutex_, [&]() REQUIRES(mutex_) {...})`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTRUNE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KESTRUNE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KESTRUNE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KESTRUNE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KESTRUNE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUNE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRUNE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRUNE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTRUNE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUNE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUNE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUNE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that tells the analysis a capability is held from here on, taken by whoever called
// the code it runs in (a library's thread that calls back with its own lock held).
#define ASSERT_CAPABILITY(x) KESTRUNE_THREAD_ATTRIBUTE(assert_capability(x))
#define EXCLUDES(...) KESTRUNE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUNE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kestrune::platform {

class CondVar;

// A standard mutex, seen by the analysis. Lower-case members so the standard lock helpers accept
// it.
template <class Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { native_.lock(); }
  void unlock() RELEASE() { native_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

 private:
  friend class CondVar;
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;
// The analysis knows no re-entry: a second acquisition it can see in one function is reported,
// one through a call back into the platform is not.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// std::lock_guard: held from construction to the end of the scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mutex_;
};

// std::unique_lock without deferred or adopted construction: taken at construction, and may be
// released and taken again within its scope.
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueLock() RELEASE() {
    if (owns_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool owns_ = true;
};

// std::condition_variable on a Mutex the caller holds. The waits leave it held, as the analysis
// assumes of a REQUIRES function; inside, the standard wait releases it and takes it again.
class CondVar {
 public:
  void NotifyOne() { wake_.notify_one(); }
  void NotifyAll() { wake_.notify_all(); }

  template <class Predicate>
  void Wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.native_, std::adopt_lock);
    wake_.wait(held, ready);
    held.release();
  }
  // The predicate's value when the wait ends, by it or by the time.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.native_, std::adopt_lock);
    const bool result = wake_.wait_until(held, deadline, ready);
    held.release();
    return result;
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.native_, std::adopt_lock);
    const bool result = wake_.wait_for(held, timeout, ready);
    held.release();
    return result;
  }

 private:
  std::condition_variable wake_;
};

}  // namespace kestrune::platform
