/*
 * Owns one libpulse threaded main loop for the object's lifetime and passes its API table, thread
 * control, lock and condition on to callers.
 */
#include "kestrune_pulse/main_loop.h"

#include <pulse/thread-mainloop.h>

namespace kestrune::platform::live {

MainLoop::MainLoop() : loop_(pa_threaded_mainloop_new()) {}

MainLoop::~MainLoop() {
  pa_threaded_mainloop_free(loop_);
}

pa_mainloop_api* MainLoop::Api() {
  return pa_threaded_mainloop_get_api(loop_);
}

void MainLoop::Start() {
  pa_threaded_mainloop_start(loop_);
}

void MainLoop::Stop() {
  pa_threaded_mainloop_stop(loop_);
}

void MainLoop::lock() {
  pa_threaded_mainloop_lock(loop_);
}

void MainLoop::unlock() {
  pa_threaded_mainloop_unlock(loop_);
}

void MainLoop::Wait() {
  pa_threaded_mainloop_wait(loop_);
}

void MainLoop::Signal() {
  // Zero means the signalling thread does not wait for the woken one.
  pa_threaded_mainloop_signal(loop_, 0);
}

}  // namespace kestrune::platform::live
