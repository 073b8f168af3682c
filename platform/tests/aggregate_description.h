// The description of a private aggregate device around one tap, as the probe makes it, and a tap
// with such a device around it for a test's scope.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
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

// A tap and a private aggregate device around it, destroyed (aggregate first) when this goes.
// Each call is checked; what was not made is not destroyed.
class Tapped {
 public:
  explicit Tapped(const TapDescription& description) {
    EXPECT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
    CFDictionaryRef aggregate_description = AggregateDescription(description);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(aggregate_description, &aggregate), noErr);
    CFRelease(aggregate_description);
  }
  ~Tapped() { Destroy(); }
  Tapped(const Tapped&) = delete;
  Tapped& operator=(const Tapped&) = delete;

  bool Made() const { return tap != 0 && aggregate != 0; }
  void Destroy() {
    if (aggregate != 0) {
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
    }
    if (tap != 0) {
      EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
    }
    aggregate = tap = 0;
  }
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
};

}  // namespace kestrune::platform::testing
