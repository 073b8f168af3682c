// Reading properties: the value tables of every object, computed by one function for both the
// size and the data call.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "DriverInterface.h"
#include "DriverState.h"
#include "ExternalReader.h"
#include "ObjectModel.h"
#include "SampleRate.h"
#include "VolumeCurve.h"

namespace {

// Answers a property query by filling a PropertyValue on the stack and then copying it to the
// caller. Both entry points pass one gate, Kestrune_HasProperty; after it the object ID picks the
// table function and the selector picks the case in it. A table function writes nothing to the
// caller: it leaves bytes, a string, or a mark that the caller's own buffer is to be converted,
// and the shared function hands out whichever it finds. The nominal rate is read under the state
// lock, while the running flag, levels and mutes are relaxed atomic loads.
constexpr std::size_t kRateCount = std::size(kSupportedSampleRates);
// The list of ranged formats is the largest value in the tables: four rates at 56 bytes each (a
// 40-byte format and a 16-byte range) make 224 bytes. A new rate grows the buffer with it; a
// larger kind of value fails the assertion in Set.
constexpr UInt32 kLargestValue = kRateCount * sizeof(AudioStreamRangedDescription);

// One property value. A string value is held as the constant string and retained only when
// it is handed out; the two level conversions work on the caller's own buffer.
struct PropertyValue {
  // Stays 0 when a table has no case for the selector.
  UInt32 size = 0;
  // A non-null string takes precedence over bytes when the value is handed out.
  CFStringRef string = nullptr;
  bool convertsInPlace = false;
  alignas(8) unsigned char bytes[kLargestValue] = {};

  // Stores the raw bytes and takes the size from the type, so the argument must have exactly the
  // property's type: a Float64 makes 8 bytes, a Float32 makes 4. An array arrives by reference and
  // keeps its full length.
  template <typename T>
  void Set(const T& value) {
    static_assert(sizeof(T) <= kLargestValue);
    size = sizeof(T);
    std::memcpy(bytes, &value, sizeof(T));
  }
  void SetU32(UInt32 value) { Set(value); }
  // The size is that of the reference, not of the text.
  void SetString(CFStringRef value) {
    size = sizeof(CFStringRef);
    string = value;
  }
  // Packs the IDs without gaps in the given order, so four controls make 16 bytes. The caller
  // keeps the list within kLargestValue.
  void SetIds(std::initializer_list<AudioObjectID> ids) {
    size = 0;
    for (const AudioObjectID id : ids) {
      std::memcpy(bytes + size, &id, sizeof id);
      size += sizeof id;
    }
  }
};

// What a property call needs to know besides the object and the address.
struct Request {
  // State and address are references, so a Request must not outlive the call that built it.
  KestruneDriverState& state;
  const AudioObjectPropertyAddress& address;
  pid_t clientPid;
  UInt32 qualifierSize;
  const void* qualifier;
  bool sizeOnly;  // values that take the lock are computed only for a data call
};

// The constant strings the tables hand out, made once so that later reads only retain them.
struct ConstantStrings {
  CFStringRef manufacturer = CFSTR("Kestrune");
  CFStringRef bundleId = CFSTR("app.kestrune.audio.driver");
  CFStringRef empty = CFSTR("");
  CFStringRef deviceName = CFSTR("Kestrune Microphone");
  CFStringRef deviceUid = CFSTR("app.kestrune.virtual-mic");
  CFStringRef modelUid = CFSTR("app.kestrune.virtual-mic.model");
  CFStringRef configurationApp = CFSTR("com.apple.audio.AudioMIDISetup");
  CFStringRef inputStreamName = CFSTR("Kestrune Microphone Input");
  CFStringRef outputStreamName = CFSTR("Kestrune Microphone Output");
  CFStringRef channel1 = CFSTR("Channel 1");
  CFStringRef channel2 = CFSTR("Channel 2");
};

// A function-local static is built on first use, and C++ makes concurrent first calls wait for
// that one construction, so reads from several threads need no lock here.
const ConstantStrings& Strings() {
  static const ConstantStrings strings;
  return strings;
}

// Treats the filter as the candidate's class or one of its base classes. A volume control passes
// as an object, as a control, as a level control and as its own class, but not as a boolean
// control. A new kind of control needs its base classes added here.
bool ClassMatchesFilter(AudioObjectID candidate, AudioClassID filter) {
  if (filter == kAudioObjectClassID || filter == ClassOfObject(candidate)) return true;
  if (filter == kAudioControlClassID) {
    return IsVolumeControl(candidate) || IsMuteControl(candidate);
  }
  if (filter == kAudioLevelControlClassID) return IsVolumeControl(candidate);
  if (filter == kAudioBooleanControlClassID) return IsMuteControl(candidate);
  return false;
}

// Lists the candidates whose class the qualifier's class IDs admit (all of them without a
// usable qualifier), in candidate order.
template <std::size_t N>
void WriteObjectList(PropertyValue& value, const AudioObjectID (&candidates)[N],
                     UInt32 qualifierSize, const void* qualifier) {
  value.size = 0;
  // A qualifier too short for one class ID counts as none, so the whole list is returned and not
  // an empty one.
  const bool filtered = qualifier != nullptr && qualifierSize >= sizeof(AudioClassID);
  // The division drops an incomplete trailing ID: 10 bytes hold two filters, and the last 2 bytes
  // are ignored.
  const UInt32 filterCount = filtered ? qualifierSize / sizeof(AudioClassID) : 0;
  for (const AudioObjectID candidate : candidates) {
    bool listed = !filtered;
    // Stops at the first match, so a candidate that several filters admit is still listed once.
    for (UInt32 i = 0; i < filterCount && !listed; ++i) {
      AudioClassID filter;
      std::memcpy(&filter, static_cast<const unsigned char*>(qualifier) + i * sizeof filter,
                  sizeof filter);
      listed = ClassMatchesFilter(candidate, filter);
    }
    if (listed) {
      // The size doubles as the write position. The longest candidate list, the device's six
      // objects, ends at 24 bytes.
      std::memcpy(value.bytes + value.size, &candidate, sizeof candidate);
      value.size += sizeof candidate;
    }
  }
}

// Takes the state lock for this one read. The lock is not recursive, so a caller that already
// holds it would wait forever.
Float64 CurrentSampleRate(KestruneDriverState& state) {
  std::lock_guard lock(state.stateMutex);
  return state.nominalSampleRate;
}

// The streams differ in nothing but the rate. Two interleaved channels of 32-bit float take 2 * 4
// = 8 bytes a frame, and linear PCM has one frame per packet, so a packet is 8 bytes too. These
// fields have to change together.
AudioStreamBasicDescription StreamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 8;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  format.mReserved = 0;
  return format;
}

// The qualifier is itself a CFStringRef, so its size must be exactly that of the reference. The
// type check precedes the comparison because CFStringCompare takes strings only; a null or another
// kind of object names no device.
bool QualifierNamesDeviceUid(UInt32 qualifierSize, const void* qualifier) {
  if (qualifier == nullptr || qualifierSize != sizeof(CFStringRef)) return false;
  CFStringRef uid;
  std::memcpy(&uid, qualifier, sizeof uid);
  if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID()) return false;
  return CFStringCompare(uid, Strings().deviceUid, 0) == kCFCompareEqualTo;
}

void PlugInValue(const Request& r, PropertyValue& value) {
  switch (r.address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return value.SetU32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return value.SetU32(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
      return value.SetU32(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
      return value.SetString(Strings().manufacturer);
    case kAudioObjectPropertyOwnedObjects:
      return WriteObjectList(value, {kObjectDevice}, r.qualifierSize, r.qualifier);
    // Size 0 is a valid, empty list here, not an error.
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
      value.size = 0;
      return;
    case kAudioPlugInPropertyDeviceList:
      return value.SetU32(kObjectDevice);
    case kAudioPlugInPropertyBundleID:
      return value.SetString(Strings().bundleId);
    case kAudioPlugInPropertyResourceBundle:
      return value.SetString(Strings().empty);
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice:
      return value.SetU32(kAudioObjectUnknown);
    // A UID that is not the device's gives kAudioObjectUnknown with a success status, not an error
    // code.
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return value.SetU32(QualifierNamesDeviceUid(r.qualifierSize, r.qualifier)
                              ? kObjectDevice
                              : kAudioObjectUnknown);
    default:
      return;
  }
}

// Scope narrows just the lists of streams, controls and owned objects: input or output gives that
// side's objects, and any other scope, such as global, gives both sides. The other cases ignore
// it.
void DeviceValue(const Request& r, PropertyValue& value) {
  const AudioObjectPropertyScope scope = r.address.mScope;
  const bool input = scope == kAudioObjectPropertyScopeInput;
  const bool output = scope == kAudioObjectPropertyScopeOutput;
  switch (r.address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return value.SetU32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return value.SetU32(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
      return value.SetU32(kObjectPlugIn);
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
      return value.SetString(Strings().deviceName);
    case kAudioObjectPropertyManufacturer:
      return value.SetString(Strings().manufacturer);
    case kAudioDevicePropertyDeviceUID:
      return value.SetString(Strings().deviceUid);
    case kAudioDevicePropertyModelUID:
      return value.SetString(Strings().modelUid);
    case kAudioDevicePropertyConfigurationApplication:
      return value.SetString(Strings().configurationApp);
    case kAudioDevicePropertyTransportType:
      return value.SetU32(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices:
      return value.SetU32(kObjectDevice);
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyIsHidden:
      return value.SetU32(0);
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyClockIsStable:
      return value.SetU32(1);
    case kAudioDevicePropertyDeviceIsRunning:
      return value.SetU32(r.state.isRunning.load(std::memory_order_relaxed) ? 1 : 0);
    case kAudioDevicePropertyClockAlgorithm:
      return value.SetU32(kAudioDeviceClockAlgorithmRaw);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return value.SetU32(kFramesPerZeroTimeStampPeriod);
    case kAudioDevicePropertyNominalSampleRate:
      // A size call stores 0.0 in place of the rate: the 8 bytes are the same, and the lock is
      // left alone.
      return value.Set(r.sizeOnly ? 0.0 : CurrentSampleRate(r.state));
    // Each range has its minimum equal to its maximum, which says that no rate in between is
    // offered. Four ranges of 16 bytes make 64.
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      AudioValueRange ranges[kRateCount];
      for (std::size_t i = 0; i < kRateCount; ++i)
        ranges[i] = AudioValueRange{kSupportedSampleRates[i], kSupportedSampleRates[i]};
      return value.Set(ranges);
    }
    case kAudioDevicePropertyStreams:
      if (input) return value.SetIds({kObjectInputStream});
      if (output) return value.SetIds({kObjectOutputStream});
      return value.SetIds({kObjectInputStream, kObjectOutputStream});
    case kAudioObjectPropertyControlList:
      if (input) return value.SetIds({kObjectInputVolume, kObjectInputMute});
      if (output) return value.SetIds({kObjectOutputVolume, kObjectOutputMute});
      return value.SetIds(
          {kObjectInputVolume, kObjectInputMute, kObjectOutputVolume, kObjectOutputMute});
    case kAudioObjectPropertyOwnedObjects:
      if (input) {
        return WriteObjectList(value, {kObjectInputStream, kObjectInputVolume, kObjectInputMute},
                               r.qualifierSize, r.qualifier);
      }
      if (output) {
        return WriteObjectList(value, {kObjectOutputStream, kObjectOutputVolume, kObjectOutputMute},
                               r.qualifierSize, r.qualifier);
      }
      // Streams come before controls, and filtering keeps that order. With kAudioControlClassID as
      // the filter, the four controls remain, 16 bytes.
      return WriteObjectList(value,
                             {kObjectInputStream, kObjectOutputStream, kObjectInputVolume,
                              kObjectInputMute, kObjectOutputVolume, kObjectOutputMute},
                             r.qualifierSize, r.qualifier);
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      const UInt32 channels[2] = {1, 2};
      return value.Set(channels);
    }
    // Built from words because AudioChannelLayout declares room for a single description: 3 header
    // words and 2 * 5 description words make 13, or 52 bytes. The coordinates are floats in that
    // structure, and an integer 0 has the same bits as 0.0f.
    case kAudioDevicePropertyPreferredChannelLayout: {
      // Tag "use channel descriptions", no bitmap, two descriptions: left and right, with
      // no flags and zero coordinates.
      const UInt32 layout[13] = {kAudioChannelLayoutTag_UseChannelDescriptions,
                                 0,
                                 2,
                                 kAudioChannelLabel_Left,
                                 0,
                                 0,
                                 0,
                                 0,
                                 kAudioChannelLabel_Right,
                                 0,
                                 0,
                                 0,
                                 0};
      return value.Set(layout);
    }
    // The size test comes first, so a size call does not evaluate the readers. The caller's
    // process ID takes part, so two processes can get different answers at the same moment.
    case kKestruneDevicePropertyExternalReader:
      return value.SetU32(!r.sizeOnly && IsExternalReaderActive(r.state, r.clientPid) ? 1 : 0);
    default:
      return;
  }
}

void StreamValue(AudioObjectID id, const Request& r, PropertyValue& value) {
  const bool input = id == kObjectInputStream;
  switch (r.address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return value.SetU32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return value.SetU32(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
      return value.SetU32(kObjectDevice);
    case kAudioObjectPropertyName:
      return value.SetString(input ? Strings().inputStreamName : Strings().outputStreamName);
    case kAudioObjectPropertyElementName:
      // Element 1 is the first channel; any other element that passed the gate is named as the
      // second.
      return value.SetString(r.address.mElement == 1 ? Strings().channel1 : Strings().channel2);
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyStartingChannel:
      return value.SetU32(1);
    case kAudioStreamPropertyDirection:
      return value.SetU32(input ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
      return value.SetU32(input ? kAudioStreamTerminalTypeMicrophone
                                : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyLatency:
      return value.SetU32(0);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      // Virtual and physical format are one and the same, so a new rate shows in both. A size call
      // again avoids the lock.
      return value.Set(StreamFormat(r.sizeOnly ? 0.0 : CurrentSampleRate(r.state)));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      // One entry per rate, which fills the value's buffer to its last byte.
      AudioStreamRangedDescription formats[kRateCount];
      for (std::size_t i = 0; i < kRateCount; ++i) {
        formats[i].mFormat = StreamFormat(kSupportedSampleRates[i]);
        formats[i].mSampleRateRange =
            AudioValueRange{kSupportedSampleRates[i], kSupportedSampleRates[i]};
      }
      return value.Set(formats);
    }
    default:
      return;
  }
}

// Serves the four controls. An ID outside them would be taken for the output mute, so the caller
// has to have ruled it out.
void ControlValue(AudioObjectID id, const Request& r, PropertyValue& value) {
  const bool volume = IsVolumeControl(id);
  const bool inputSide = id == kObjectInputVolume || id == kObjectInputMute;
  KestruneDriverState& state = r.state;
  // One stored gain backs both the scalar and the decibel property, so the two cannot drift apart:
  // 0.5 reads as 0.5 or as about -6.02 dB.
  const Float32 level =
      (inputSide ? state.inputVolume : state.outputVolume).load(std::memory_order_relaxed);
  switch (r.address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return value.SetU32(volume ? AudioClassID{kAudioLevelControlClassID}
                                 : AudioClassID{kAudioBooleanControlClassID});
    case kAudioObjectPropertyClass:
      return value.SetU32(volume ? AudioClassID{kAudioVolumeControlClassID}
                                 : AudioClassID{kAudioMuteControlClassID});
    case kAudioObjectPropertyOwner:
      return value.SetU32(kObjectDevice);
    case kAudioControlPropertyScope:
      return value.SetU32(inputSide ? kAudioObjectPropertyScopeInput
                                    : kAudioObjectPropertyScopeOutput);
    case kAudioControlPropertyElement:
      return value.SetU32(kAudioObjectPropertyElementMain);
    case kAudioLevelControlPropertyScalarValue:
      return value.Set(level);
    case kAudioLevelControlPropertyDecibelValue:
      return value.Set(ScalarToDecibels(level));
    case kAudioLevelControlPropertyDecibelRange:
      return value.Set(AudioValueRange{kMinimumDecibels, kMaximumDecibels});
    // The number to convert is in the caller's buffer, which this function does not see, so it
    // leaves only the size and the mark that sends a data call to ConvertInPlace.
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
      value.size = sizeof(Float32);
      value.convertsInPlace = true;
      return;
    case kAudioBooleanControlPropertyValue:
      return value.SetU32(
          (inputSide ? state.inputMute : state.outputMute).load(std::memory_order_relaxed) ? 1 : 0);
    default:
      return;
  }
}

// Reads the caller's number from data and writes the result over it, so data must hold a Float32
// on entry. The control's stored level plays no part: 0.5 becomes about -6.02 whatever the volume
// is.
void ConvertInPlace(AudioObjectPropertySelector selector, void* data) {
  Float32 x;
  std::memcpy(&x, data, sizeof x);
  if (selector == kAudioLevelControlPropertyConvertScalarToDecibels) {
    x = ScalarToDecibels(x);
  } else {
    // A NaN or infinity becomes gain 0, +infinity included, whereas a large finite value such as 6
    // dB ends at 1.
    x = std::isfinite(x) ? DecibelsToScalar(x) : 0.0f;
  }
  std::memcpy(data, &x, sizeof x);
}

}  // namespace

// Failed argument checks return before *outSize is written. A null driver, address or outSize is a
// bad object, and a data call without a buffer is a bad size. The function is noexcept, so an
// exception from anything it calls would end the process.
OSStatus Kestrune_GetOrSizeProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                    pid_t clientPid, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                    UInt32* outSize, void* outData, bool sizeOnly) noexcept {
  if (driver == nullptr || address == nullptr || outSize == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  if (!sizeOnly && outData == nullptr) return kAudioHardwareBadPropertySizeError;
  // Has to run before the table functions: they report no errors, and a selector they do not list
  // would come out as a success with size 0.
  if (!Kestrune_HasProperty(driver, objectId, clientPid, address)) {
    return kAudioHardwareUnknownPropertyError;
  }

  const Request request{*StateOf(driver), *address, clientPid, qualifierSize, qualifier, sizeOnly};
  PropertyValue value;
  switch (objectId) {
    case kObjectPlugIn:
      PlugInValue(request, value);
      break;
    case kObjectDevice:
      DeviceValue(request, value);
      break;
    case kObjectInputStream:
    case kObjectOutputStream:
      StreamValue(objectId, request, value);
      break;
    // Relies on the gate to have turned away IDs outside the tree, which leaves the four controls.
    default:
      ControlValue(objectId, request, value);
      break;
  }

  *outSize = value.size;
  if (sizeOnly) return kAudioHardwareNoError;
  // The needed size is already in *outSize, so a caller with 20 bytes for a 24-byte ID list gets
  // an error and the right number, not a shortened list. The check also precedes CFRetain, so a
  // failed call leaves no extra reference behind.
  if (dataSize < value.size) return kAudioHardwareBadPropertySizeError;

  if (value.convertsInPlace) {
    ConvertInPlace(address->mSelector, outData);
  } else if (value.string != nullptr) {
    // The caller owns one reference to the string it receives.
    CFStringRef handedOut = static_cast<CFStringRef>(CFRetain(value.string));
    std::memcpy(outData, &handedOut, sizeof handedOut);
  } else {
    // Copies the value's size, not dataSize: the rest of a larger buffer stays as it was, and an
    // empty list copies nothing.
    std::memcpy(outData, value.bytes, value.size);
  }
  *outSize = value.size;
  return kAudioHardwareNoError;
}

// The null buffer passes the checks because sizeOnly is true. The qualifier still matters, since a
// class filter can shorten a list of owned objects.
OSStatus Kestrune_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                      pid_t clientPid, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier,
                                      UInt32* outSize) noexcept {
  return Kestrune_GetOrSizeProperty(driver, objectId, clientPid, address, qualifierSize, qualifier,
                                    0, outSize, nullptr, true);
}

// For the two level conversions outData is input as well as output, so it goes through unchanged.
OSStatus Kestrune_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                  pid_t clientPid, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                  UInt32* outSize, void* outData) noexcept {
  return Kestrune_GetOrSizeProperty(driver, objectId, clientPid, address, qualifierSize, qualifier,
                                    dataSize, outSize, outData, false);
}
