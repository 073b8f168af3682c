// A process tap description (the target's tap-description role): which processes' audio a tap
// captures (or leaves out), from which output device and stream, under what name, and whether
// the tapped audio still reaches the device. A counted handle: copies share one description, and
// the description lives while any copy (or the tap made from it) holds it. One description may be
// used from several threads at once; one handle object is used by one thread at a time.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>

#include <vector>

// The target's tap description class. Its SDK declares it (and the tap calls) only to
// Objective-C; C++ files hold it as an opaque pointer.
#ifdef __OBJC__
@class CATapDescription;
#else
class CATapDescription;
#endif

namespace kestrune::platform {

class TapDescriptionObject;

// Values of the target's tap mute behaviour.
enum class TapMuteBehavior : long {
  kUnmuted = 0,          // the tapped audio still plays on the device
  kMuted = 1,            // the tapped audio no longer plays
  kMutedWhenTapped = 2,  // muted while the tap exists
};

class TapDescription {
 public:
  // An empty handle (no description).
  TapDescription() = default;
  // Taps only `processes` (audio process object ids) on the device with `device_uid`.
  static TapDescription WithProcesses(const std::vector<AudioObjectID>& processes,
                                      CFStringRef device_uid, UInt32 stream);
  // Taps everything the device plays except `processes`.
  static TapDescription ExcludingProcesses(const std::vector<AudioObjectID>& processes,
                                           CFStringRef device_uid, UInt32 stream);
  // A stereo mixdown of `processes` from every output device.
  static TapDescription StereoMixdownOfProcesses(const std::vector<AudioObjectID>& processes);
  // Takes over a reference the caller owns (as read from kAudioTapPropertyDescription).
  static TapDescription Adopting(CATapDescription* native);

  TapDescription(const TapDescription& other);
  TapDescription(TapDescription&& other) noexcept;
  TapDescription& operator=(TapDescription other) noexcept;
  ~TapDescription();

  explicit operator bool() const { return object_ != nullptr; }
  // The object the hardware calls take (AudioHardwareCreateProcessTap, the tap's description
  // property). Valid while this handle holds it; not retained for the caller.
  CATapDescription* native() const;

  // Makes a process tap from this description (AudioHardwareCreateProcessTap): noErr and the
  // tap's object id, or the call's status. On the target the call exists from macOS 14.2 on;
  // before that it fails with kAudioHardwareUnsupportedOperationError.
  OSStatus CreateProcessTap(AudioObjectID* tap) const;
  // Gives an existing tap this description as it is now (its kAudioTapPropertyDescription).
  OSStatus ApplyToProcessTap(AudioObjectID tap) const;

  std::vector<AudioObjectID> processes() const;
  void setProcesses(const std::vector<AudioObjectID>& processes);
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
  TapMuteBehavior muteBehavior() const;
  void setMuteBehavior(TapMuteBehavior behavior);
  bool isMixdown() const;
  void setMixdown(bool mixdown);
  bool isMono() const;
  void setMono(bool mono);
  // The tap's own identifier, random at creation: a new reference the caller releases, so a
  // concurrent setUUID cannot free it under the caller.
  CFUUIDRef copyUUID() const;
  // The same identifier as a string ("XXXXXXXX-XXXX-..."), a new reference the caller releases.
  CFStringRef copyUUIDString() const;
  void setUUID(CFUUIDRef uuid);

 private:
  explicit TapDescription(TapDescriptionObject* object) : object_(object) {}
  TapDescriptionObject* object_ = nullptr;  // one reference owned
};

// Destroys a tap CreateProcessTap made (AudioHardwareDestroyProcessTap); the same statuses.
OSStatus DestroyProcessTap(AudioObjectID tap);

}  // namespace kestrune::platform
