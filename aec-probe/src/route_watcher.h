// The route watcher: a thread that keeps checking, while a tap stream runs, that the default
// output device is the one the stream started with, that an application's audio processes are
// the ones tapped, and that a default-output tap still leaves out the right processes (which it
// updates in place). It reports only through the route status word.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <kestrune_platform/tap_description.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kestrune::probe {

enum RouteStatus : uint32_t {
  kRouteOk = 0,
  kOutputRouteChanged = 1,
  kApplicationAudioChanged = 2,
  kRouteCheckFailed = 3,
};
// The stage word of a non-zero route status.
const char* RouteStage(uint32_t status);

struct RouteWatch {
  AudioObjectID initial_output = 0;
  std::vector<AudioObjectID> process_set;  // application: included; default output: excluded
  bool application = false;
  bool default_output = false;
  pid_t pid = 0;
  platform::TapDescription description;  // the watcher's own reference
  AudioObjectID tap = 0;
  const std::atomic<bool>* stop = nullptr;  // set by the stream at teardown
  std::atomic<uint32_t>* status = nullptr;  // written once, by the watcher
};

// Runs the watcher's passes until `stop`, `stopping` or its own finding. Owns and frees `watch`.
void WatchRoute(std::unique_ptr<RouteWatch> watch);

// The thread running WatchRoute.
std::thread StartRouteWatcher(std::unique_ptr<RouteWatch> watch);

}  // namespace kestrune::probe
