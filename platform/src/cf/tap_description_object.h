// The CF object behind a TapDescription handle and behind the CATapDescription pointers the
// hardware calls take. All members lock, so one description may be used from several threads.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>
#include <kestrune_platform/tap_description.h>

#include <string>
#include <vector>

#include "cf/cf_object.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

class TapDescriptionObject final : public cf::Object {
 public:
  TapDescriptionObject();
  ~TapDescriptionObject() override;

  static CFTypeID TypeID();
  // The object behind a native pointer, or null when it is not a tap description.
  static TapDescriptionObject* FromNative(const CATapDescription* native);
  CATapDescription* native() { return reinterpret_cast<CATapDescription*>(this); }

  mutable Mutex mutex;
  std::vector<AudioObjectID> processes GUARDED_BY(mutex);
  bool exclusive GUARDED_BY(mutex) = false;
  std::string device_uid GUARDED_BY(mutex);
  bool has_device_uid GUARDED_BY(mutex) = false;
  UInt32 stream GUARDED_BY(mutex) = 0;
  std::string name GUARDED_BY(mutex);
  bool is_private GUARDED_BY(mutex) = false;
  TapMuteBehavior mute_behavior GUARDED_BY(mutex) = TapMuteBehavior::kUnmuted;
  bool mixdown GUARDED_BY(mutex) = true;
  bool mono GUARDED_BY(mutex) = false;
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
