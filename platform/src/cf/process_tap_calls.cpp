// The tap description role's hardware calls: straight through to the stand-in's C calls, which
// (unlike the target's) every C++ file may call.
#include <CoreAudio/AudioHardware.h>
#include <kestrune_platform/tap_description.h>

namespace kestrune::platform {

OSStatus TapDescription::CreateProcessTap(AudioObjectID* tap) const {
  return AudioHardwareCreateProcessTap(native(), tap);
}

OSStatus TapDescription::ApplyToProcessTap(AudioObjectID tap) const {
  CATapDescription* description = native();
  const AudioObjectPropertyAddress address{kAudioTapPropertyDescription,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof description, &description);
}

OSStatus DestroyProcessTap(AudioObjectID tap) {
  return AudioHardwareDestroyProcessTap(tap);
}

}  // namespace kestrune::platform
