// The CF object behind a TapDescription handle and behind the CATapDescription pointers the
// hardware calls take. All members lock, so one description may be used from several threads.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>
#include <kestrune_platform/tap_description.h>

#include <mutex>
#include <string>
#include <vector>

#include "cf/cf_object.h"

namespace kestrune::platform {

class TapDescriptionObject final : public cf::Object {
 public:
  TapDescriptionObject();
  ~TapDescriptionObject() override;

  static CFTypeID TypeID();
  // The object behind a native pointer, or null when it is not a tap description.
  static TapDescriptionObject* FromNative(const CATapDescription* native);
  CATapDescription* native() { return reinterpret_cast<CATapDescription*>(this); }

  mutable std::mutex mutex;
  std::vector<AudioObjectID> processes;
  bool exclusive = false;
  std::string device_uid;
  bool has_device_uid = false;
  UInt32 stream = 0;
  std::string name;
  bool is_private = false;
  TapMuteBehavior mute_behavior = TapMuteBehavior::kUnmuted;
  bool mixdown = true;
  bool mono = false;
  CFUUIDRef uuid;  // owned
};

// Everything a tap takes from its description, read under one lock.
struct TapDescriptionSnapshot {
  std::vector<AudioObjectID> processes;
  bool exclusive = false;
  bool has_device_uid = false;
  std::string device_uid;
  std::string name;
  std::string uuid;
  bool is_private = false;
  long mute = 0;
  bool mono = false;
  bool mixdown = true;
};
TapDescriptionSnapshot Snapshot(const TapDescriptionObject& object);

}  // namespace kestrune::platform
