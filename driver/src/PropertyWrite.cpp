// Setting properties: the sample rate (directly or through a stream format), volumes, mutes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "DriverInterface.h"
#include "HostCalls.h"
#include "ObjectModel.h"
#include "SampleRate.h"
#include "VolumeCurve.h"

namespace {

// Copies instead of casting because the pointer is untyped and may be unaligned. It reads
// sizeof(T) bytes unconditionally, so the caller must have compared dataSize first.
template <typename T>
T ReadValue(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Judges only the sample layout. The rate in the same structure is left to
// RequestOrApplySampleRateChange, which refuses unsupported ones.
bool IsStereoFloat32Format(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM && format.mChannelsPerFrame == 2 &&
         format.mBitsPerChannel == 32 && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
}

// Both selectors end in the one stored linear gain: setting 0.5 stores 0.5, and setting -20 dB
// stores 0.1.
OSStatus SetVolume(KestruneDriverState& state, AudioObjectID control,
                   AudioObjectPropertySelector selector, UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  const auto value = ReadValue<Float32>(data);
  // NaN has to be refused before the clamp, which would pass it through into the stored gain.
  if (!std::isfinite(value)) return kAudioHardwareIllegalOperationError;
  Float32 scalar;
  if (selector == kAudioLevelControlPropertyDecibelValue) {
    scalar = DecibelsToScalar(value);
  } else if (selector == kAudioLevelControlPropertyScalarValue) {
    // Out-of-range values are limited, not refused, so 1.5 is stored as 1.
    scalar = std::clamp(value, 0.0f, 1.0f);
  } else {
    return kAudioHardwareUnsupportedOperationError;
  }
  // A stored -0.0 would scale silent frames to -0.0; silence reads back as +0.0.
  if (scalar == 0.0f) scalar = 0.0f;
  (control == kObjectInputVolume ? state.inputVolume : state.outputVolume)
      .store(scalar, std::memory_order_relaxed);
  // The two properties are views of the same gain, so listeners of either must hear of a change
  // made through the other.
  NotifyPropertiesChanged(state, control,
                          {GlobalAddress(kAudioLevelControlPropertyScalarValue),
                           GlobalAddress(kAudioLevelControlPropertyDecibelValue)});
  return kAudioHardwareNoError;
}

// Any nonzero value mutes and reads back as 1.
OSStatus SetMute(KestruneDriverState& state, AudioObjectID control,
                 AudioObjectPropertySelector selector, UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  if (selector != kAudioBooleanControlPropertyValue) return kAudioHardwareUnsupportedOperationError;
  (control == kObjectInputMute ? state.inputMute : state.outputMute)
      .store(ReadValue<UInt32>(data) != 0, std::memory_order_relaxed);
  NotifyPropertiesChanged(state, control, {GlobalAddress(kAudioBooleanControlPropertyValue)});
  return kAudioHardwareNoError;
}

}  // namespace

// The null checks and the property lookup come before the state is used. Each branch then demands
// the exact size of its type, whereas a read accepts a larger buffer.
OSStatus Kestrune_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                  pid_t clientPid, const AudioObjectPropertyAddress* address,
                                  UInt32 /*qualifierSize*/, const void* /*qualifier*/,
                                  UInt32 dataSize, const void* data) noexcept {
  if (driver == nullptr || address == nullptr || data == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  if (!Kestrune_HasProperty(driver, objectId, clientPid, address)) {
    return kAudioHardwareUnknownPropertyError;
  }
  KestruneDriverState& state = *StateOf(driver);
  const AudioObjectPropertySelector selector = address->mSelector;

  if (objectId == kObjectDevice && selector == kAudioDevicePropertyNominalSampleRate) {
    if (dataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    return RequestOrApplySampleRateChange(state, ReadValue<Float64>(data));
  }
  // Both streams share the device's single nominal rate, so setting a format on either one changes
  // the rate of the whole device.
  if (IsStream(objectId) && (selector == kAudioStreamPropertyVirtualFormat ||
                             selector == kAudioStreamPropertyPhysicalFormat)) {
    if (dataSize != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    const auto format = ReadValue<AudioStreamBasicDescription>(data);
    if (!IsStereoFloat32Format(format)) return kAudioHardwareIllegalOperationError;
    return RequestOrApplySampleRateChange(state, format.mSampleRate);
  }
  if (IsVolumeControl(objectId)) return SetVolume(state, objectId, selector, dataSize, data);
  if (IsMuteControl(objectId)) return SetMute(state, objectId, selector, dataSize, data);
  // Reached by properties that exist but cannot be set, such as a name or a class.
  return kAudioHardwareUnsupportedOperationError;
}
