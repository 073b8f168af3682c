// The watch on the default output device while a stream runs: a listener that only raises a
// flag, and a check the stream loop runs against the device the run started with.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>

// Set by OutputRouteListener; tested and cleared by the stream loop in one exchange.
extern std::atomic<bool> routeDirty;

OSStatus OutputRouteListener(AudioObjectID object, UInt32 count,
                             const AudioObjectPropertyAddress* addresses, void* client_data);

class RouteWatch {
 public:
  explicit RouteWatch(AudioObjectID start_output) : start_output_(start_output) {}
  ~RouteWatch() { Stop(); }
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  // Clears routeDirty, registers the listener (remembering whether that worked) and checks once.
  void Start();
  // At the top of each loop iteration: checks when unregistered (polling) or notified.
  void Poll() const;
  // Removes the listener if it was registered.
  void Stop();

 private:
  // "device-property" on a failed read, "output-route-changed" on another device.
  void Check() const;

  AudioObjectID start_output_;
  bool registered_ = false;
};
