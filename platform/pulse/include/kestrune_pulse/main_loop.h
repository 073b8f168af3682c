// libpulse's threaded main loop, and its lock as a capability the thread-safety analysis checks.
//
// The lock guards every libpulse object of the loop (the context, the streams, their operations)
// and what this layer's callbacks keep beside them. libpulse's main-loop thread runs every
// callback with it held, and a callback may not take it again: each one says so with
// `AssertHeld()` before it touches anything the lock guards, so that its body is checked as any
// holder's. Other threads take it with `LockGuard<MainLoop>`. libpulse's lock is recursive; the
// analysis, which knows no re-entry, refuses a second acquisition it sees, which this layer never
// makes. Not for the session's own threads' locks: those are the layer's `Mutex`es, each taken
// after this one where a thread holds both.
#pragma once

#include "kestrune_common/annotated_mutex.h"

struct pa_threaded_mainloop;
struct pa_mainloop_api;

namespace kestrune::platform::live {

class CAPABILITY("main loop") MainLoop {
 public:
  MainLoop();
  // Frees the loop, stopping its thread first if it still runs.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // What a context is made on.
  pa_mainloop_api* Api();
  // Starts the main-loop thread.
  void Start();
  // Ends the main-loop thread; no callback runs once it returns. Not with the lock held.
  void Stop() EXCLUDES(this);

  // Lower-case, so that the lock guards accept it. Never on the main-loop thread.
  void lock() ACQUIRE();
  void unlock() RELEASE();
  // Releases the lock until the main-loop thread signals (or spuriously), and takes it again.
  void Wait() REQUIRES(this);
  // Wakes every thread in `Wait`.
  void Signal() REQUIRES(this);
  // In a libpulse callback: the main-loop thread holds the lock while it runs.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace kestrune::platform::live
