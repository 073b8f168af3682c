#include "route_watcher.h"

#include <kestrune_platform/autorelease_scope.h>

#include <chrono>

#include "conventions.h"
#include "processes.h"

namespace kestrune::probe {
namespace {

// The pause between passes is slept in 5 ms pieces, so a stop is noticed after about one piece and
// a join does not wait out the full 500 ms.
constexpr auto kStep = std::chrono::milliseconds(5);
constexpr int kDefaultOutputSteps = 10;  // about every 50 ms
constexpr int kOtherSteps = 100;         // about every 500 ms

bool Halted(const RouteWatch& watch) {
  return watch.stop->load() || stopping.load();
}

// One pass of the checks; returns the status it found (kRouteOk: nothing). Throws Failure.
uint32_t CheckOnce(RouteWatch& watch) {
  AudioObjectID output = 0;
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output) !=
      kAudioHardwareNoError)
    throw Failure{"output-selection"};
  if (output != watch.initial_output) return kOutputRouteChanged;
  if (watch.application) {
    if (ApplicationObjects(watch.pid) != watch.process_set) return kApplicationAudioChanged;
  } else if (watch.default_output) {
    std::vector<AudioObjectID> excluded = ExcludedObjects(watch.pid);
    if (excluded != watch.process_set) {
      watch.process_set = std::move(excluded);
      watch.description.setProcesses(ObjectNumbers(watch.process_set));
      if (watch.description.ApplyToProcessTap(watch.tap) != kAudioHardwareNoError)
        throw Failure{"tap-update"};
    }
  }
  return kRouteOk;
}

}  // namespace

const char* RouteStage(uint32_t status) {
  switch (status) {
    case kOutputRouteChanged:
      return "output-route-changed";
    case kApplicationAudioChanged:
      return "application-audio-changed";
    case kRouteCheckFailed:
      return "route-check-failed";
    default:
      return nullptr;
  }
}

void WatchRoute(std::unique_ptr<RouteWatch> watch) {
  if (watch->stop->load()) return;
  const int steps = watch->default_output ? kDefaultOutputSteps : kOtherSteps;
  for (;;) {
    if (stopping.load()) return;
    // Drains what the pass's look-ups autoreleased (applications, the tap's process list), so
    // they do not pile up for the life of the stream.
    [[maybe_unused]] platform::AutoreleaseScope pass;
    uint32_t found = kRouteOk;
    try {
      found = CheckOnce(*watch);
    } catch (...) {
      found = kRouteCheckFailed;  // whatever the inner stage was
    }
    if (found != kRouteOk) {
      watch->status->exchange(found);
      return;
    }
    for (int step = 0; step < steps && !Halted(*watch); ++step) std::this_thread::sleep_for(kStep);
    if (watch->stop->load()) return;
  }
}

std::thread StartRouteWatcher(std::unique_ptr<RouteWatch> watch) {
  return std::thread(WatchRoute, std::move(watch));
}

}  // namespace kestrune::probe
