// The description of a private aggregate device around one tap, as the probe makes it.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <kestrune_platform/tap_description.h>

namespace kestrune::platform::testing {

// A new dictionary (the caller releases it): a private aggregate named "Test aggregate" with a
// new UID, holding `tap` with drift compensation, started with it.
inline CFDictionaryRef AggregateDescription(const TapDescription& tap) {
  CFStringRef tap_uid = tap.copyUUIDString();
  const void* sub_keys[] = {CFSTR(kAudioSubTapUIDKey), CFSTR(kAudioSubTapDriftCompensationKey)};
  const void* sub_values[] = {tap_uid, kCFBooleanTrue};
  CFDictionaryRef sub =
      CFDictionaryCreate(nullptr, sub_keys, sub_values, 2, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  const void* list_values[] = {sub};
  CFArrayRef taps = CFArrayCreate(nullptr, list_values, 1, &kCFTypeArrayCallBacks);
  CFUUIDRef uuid = CFUUIDCreate(nullptr);
  CFStringRef uid = CFUUIDCreateString(nullptr, uuid);
  const void* keys[] = {CFSTR(kAudioAggregateDeviceNameKey), CFSTR(kAudioAggregateDeviceUIDKey),
                        CFSTR(kAudioAggregateDeviceIsPrivateKey),
                        CFSTR(kAudioAggregateDeviceTapAutoStartKey),
                        CFSTR(kAudioAggregateDeviceTapListKey)};
  const void* values[] = {CFSTR("Test aggregate"), uid, kCFBooleanTrue, kCFBooleanTrue, taps};
  CFDictionaryRef description = CFDictionaryCreate(
      nullptr, keys, values, 5, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (CFTypeRef o :
       {CFTypeRef(tap_uid), CFTypeRef(sub), CFTypeRef(taps), CFTypeRef(uuid), CFTypeRef(uid)})
    CFRelease(o);
  return description;
}

}  // namespace kestrune::platform::testing
