/*
 * Ends a run when the default output is no longer the one it started with. The listener only
 * raises a flag; the comparison and the throw happen in the caller of Start or Poll.
 */
#include "RouteWatch.h"

#include "Devices.h"
#include "Failure.h"

std::atomic<bool> routeDirty{false};

namespace {

constexpr AudioObjectPropertyAddress kDefaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                    kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};

}  // namespace

OSStatus OutputRouteListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
  routeDirty.store(true);
  return noErr;
}

void RouteWatch::Start() {
  // Cleared before registering, so a notification that comes right after is not wiped out.
  routeDirty.store(false);
  registered_ = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultOutput,
                                               OutputRouteListener, nullptr) == noErr;
  // Catches a change made before the listener was in place.
  Check();
}

void RouteWatch::Poll() const {
  if (!registered_ || routeDirty.exchange(false)) Check();
}

void RouteWatch::Stop() {
  if (!registered_) return;
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultOutput, OutputRouteListener,
                                    nullptr);
  registered_ = false;
}

void RouteWatch::Check() const {
  if (DefaultOutputDevice() != start_output_) throw Failure{"output-route-changed"};
}
