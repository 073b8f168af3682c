// Description of a process tap: which processes' audio it captures (or leaves out), from which
// output device and stream, under what name, and whether the tapped audio still reaches the
// device. A CF object: create gives one reference, CFRetain/CFRelease manage it. All members are
// safe to call from several threads.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>
#include <kestrune_platform/cf_object.h>

#include <mutex>
#include <string>
#include <vector>

typedef long CATapMuteBehavior;
enum : long {
  CATapUnmuted = 0,          // the tapped audio still plays on the device
  CATapMuted = 1,            // the tapped audio no longer plays
  CATapMutedWhenTapped = 2,  // muted only while a client reads the tap
};

class CATapDescription final : public kestrune::cf::Object {
 public:
  // Taps only `processes` (audio process object ids) on the device with `device_uid`.
  static CATapDescription* CreateWithProcesses(std::vector<AudioObjectID> processes,
                                               CFStringRef device_uid, UInt32 stream);
  // Taps everything the device plays except `processes`.
  static CATapDescription* CreateExcludingProcesses(std::vector<AudioObjectID> processes,
                                                    CFStringRef device_uid, UInt32 stream);
  // A stereo mixdown of `processes` from every output device.
  static CATapDescription* CreateStereoMixdownOfProcesses(std::vector<AudioObjectID> processes);

  static CFTypeID TypeID();

  std::vector<AudioObjectID> processes() const;
  void setProcesses(std::vector<AudioObjectID> processes);
  bool isExclusive() const;
  void setExclusive(bool exclusive);
  // New string reference (caller releases), or null for "every output device".
  CFStringRef copyDeviceUID() const;
  void setDeviceUID(CFStringRef device_uid);
  UInt32 stream() const;
  void setStream(UInt32 stream);
  // New string reference, caller releases.
  CFStringRef copyName() const;
  void setName(CFStringRef name);
  bool isPrivate() const;
  void setPrivate(bool is_private);
  CATapMuteBehavior muteBehavior() const;
  void setMuteBehavior(CATapMuteBehavior behavior);
  bool isMixdown() const;
  void setMixdown(bool mixdown);
  bool isMono() const;
  void setMono(bool mono);
  // The tap's own identifier, random at creation. Not retained for the caller.
  CFUUIDRef UUID() const;
  void setUUID(CFUUIDRef uuid);

  ~CATapDescription() override;

 private:
  CATapDescription();

  mutable std::mutex mutex_;
  std::vector<AudioObjectID> processes_;
  bool exclusive_ = false;
  std::string device_uid_;
  bool has_device_uid_ = false;
  UInt32 stream_ = 0;
  std::string name_;
  bool private_ = false;
  CATapMuteBehavior mute_behavior_ = CATapUnmuted;
  bool mixdown_ = true;
  bool mono_ = false;
  CFUUIDRef uuid_;
};
