// Which addresses each object answers, and which of them can be set.
#include "DriverInterface.h"
#include "DriverState.h"
#include "ObjectModel.h"

namespace {

bool IsGlobalMain(const AudioObjectPropertyAddress& a) {
  return a.mScope == kAudioObjectPropertyScopeGlobal &&
         a.mElement == kAudioObjectPropertyElementMain;
}

// The plug-in object answers in the global scope on the main element only. A selector listed in
// these functions is announced to the host as present, so a new one needs its size and data
// answers added with it.
bool PlugInHas(const AudioObjectPropertyAddress& a) {
  if (!IsGlobalMain(a)) return false;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    // Box and clock-device selectors are accepted although the tree holds neither kind of object.
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice:
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return true;
    default:
      return false;
  }
}

// The device accepts three scopes, global, input and output, but only the main element. Most
// selectors answer in all three, so latency, for example, can be asked for each direction as well
// as globally.
bool DeviceHas(const AudioObjectPropertyAddress& a) {
  if (a.mElement != kAudioObjectPropertyElementMain) return false;
  const bool directional =
      a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput;
  // Rejects other scopes, the wildcard included, before any selector is looked at.
  if (!directional && a.mScope != kAudioObjectPropertyScopeGlobal) return false;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyConfigurationApplication:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyClockAlgorithm:
    case kAudioDevicePropertyClockIsStable:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyControlList:
    case kAudioObjectPropertyOwnedObjects:
    case kKestruneDevicePropertyExternalReader:
      return true;
    // Preferred channels belong to a direction: the input and output scopes answer, while the same
    // selector in the global scope is reported as absent.
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyPreferredChannelLayout:
      return directional;
    default:
      return false;
  }
}

// Streams answer in the global scope only, even though each has a direction; the direction is
// itself a property.
bool StreamHas(const AudioObjectPropertyAddress& a) {
  if (a.mScope != kAudioObjectPropertyScopeGlobal) return false;
  // Must come before the main-element test. Element names are asked per channel, 1 or 2 for the
  // stereo pair, and the main element is 0, so the test below would turn both away. Element 0
  // itself has no element name here.
  if (a.mSelector == kAudioObjectPropertyElementName) return a.mElement == 1 || a.mElement == 2;
  if (a.mElement != kAudioObjectPropertyElementMain) return false;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyLatency:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return true;
    default:
      return false;
  }
}

// Volume and mute controls share the first five selectors; the ID is passed in to tell them apart
// for the value selectors.
bool ControlHas(AudioObjectID id, const AudioObjectPropertyAddress& a) {
  if (!IsGlobalMain(a)) return false;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioControlPropertyScope:
    case kAudioControlPropertyElement:
      return true;
    // Level selectors, with both conversions, exist on volume controls alone. A mute control asked
    // for a scalar value gets false.
    case kAudioLevelControlPropertyScalarValue:
    case kAudioLevelControlPropertyDecibelValue:
    case kAudioLevelControlPropertyDecibelRange:
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
      return IsVolumeControl(id);
    case kAudioBooleanControlPropertyValue:
      return IsMuteControl(id);
    default:
      return false;
  }
}

// Looks at the object and selector only, so the caller must first confirm the full address with
// Kestrune_HasProperty. Because the scope is not looked at, the nominal rate counts as settable in
// each scope DeviceHas accepts. The plug-in object reaches the final false: nothing on it can be
// set.
bool IsSettable(AudioObjectID id, AudioObjectPropertySelector selector) {
  if (id == kObjectDevice) return selector == kAudioDevicePropertyNominalSampleRate;
  if (IsStream(id)) {
    // Both the physical and the virtual format can be set, on either stream.
    return selector == kAudioStreamPropertyPhysicalFormat ||
           selector == kAudioStreamPropertyVirtualFormat;
  }
  if (IsVolumeControl(id)) {
    // The level can be set as a scalar or in decibels; the range and the conversions are
    // read-only.
    return selector == kAudioLevelControlPropertyScalarValue ||
           selector == kAudioLevelControlPropertyDecibelValue;
  }
  if (IsMuteControl(id)) return selector == kAudioBooleanControlPropertyValue;
  return false;
}

}  // namespace

// Returning 0 for an unlisted ID lets callers use the result as an existence test too. A new
// object needs a case here and in Kestrune_HasProperty.
AudioClassID ClassOfObject(AudioObjectID objectId) {
  switch (objectId) {
    case kObjectPlugIn:
      return kAudioPlugInClassID;
    case kObjectDevice:
      return kAudioDeviceClassID;
    case kObjectInputStream:
    case kObjectOutputStream:
      return kAudioStreamClassID;
    case kObjectInputVolume:
    case kObjectOutputVolume:
      return kAudioVolumeControlClassID;
    case kObjectInputMute:
    case kObjectOutputMute:
      return kAudioMuteControlClassID;
    default:
      return 0;
  }
}

// Needs no lock, because the answer depends on the fixed tree and the address alone. The driver is
// only checked for null and the client's process is ignored, so every client gets the same answer.
Boolean Kestrune_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                             pid_t /*clientPid*/,
                             const AudioObjectPropertyAddress* address) noexcept {
  if (driver == nullptr || address == nullptr) return false;
  switch (objectId) {
    case kObjectPlugIn:
      return PlugInHas(*address);
    case kObjectDevice:
      return DeviceHas(*address);
    case kObjectInputStream:
    case kObjectOutputStream:
      return StreamHas(*address);
    case kObjectInputVolume:
    case kObjectInputMute:
    case kObjectOutputVolume:
    case kObjectOutputMute:
      return ControlHas(objectId, *address);
    default:
      return false;
  }
}

OSStatus Kestrune_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                     pid_t clientPid, const AudioObjectPropertyAddress* address,
                                     Boolean* out) noexcept {
  // A null output pointer is reported with the same error as a null driver or address.
  if (driver == nullptr || address == nullptr || out == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  // Separates "no such property" from "present but read-only". Muting through an output volume
  // control gives the unknown-property error, while asking about the device's name succeeds with
  // false. An object ID outside the tree also ends here, since Kestrune_HasProperty answers false
  // for it. On failure the output is left unwritten.
  if (!Kestrune_HasProperty(driver, objectId, clientPid, address)) {
    return kAudioHardwareUnknownPropertyError;
  }
  *out = IsSettable(objectId, address->mSelector);
  return kAudioHardwareNoError;
}
