/*
 * Asks Core Audio for hardware properties and turns a failed read into a Failure with a stage
 * word, except in the two yes-or-no probes, which answer false instead. Single fixed-size values
 * go through one shared template; the device list, the stream sizes and the UID lookups make their
 * own property calls. Nothing is cached, so an answer holds only for the moment of the call.
 * Validating an input chains the UID lookup with the transport-type test.
 */
#include "Devices.h"

#include "Failure.h"

namespace {

constexpr AudioObjectPropertySelector kExternalReaderSelector = 0x6B74696E;  // 'ktin'

AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A fixed-size value of the object's property, or the Failure named.
template <typename T>
T ReadValue(AudioObjectID object, AudioObjectPropertySelector selector, const char* failure) {
  const AudioObjectPropertyAddress address = GlobalAddress(selector);
  T value{};
  // Offered to the call as the room available in value, so T has to match the property's own type.
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr)
    throw Failure{failure};
  return value;
}

}  // namespace

AudioObjectID DefaultOutputDevice() {
  return ReadValue<AudioObjectID>(kAudioObjectSystemObject,
                                  kAudioHardwarePropertyDefaultOutputDevice, "device-property");
}

AudioObjectID DefaultInputDevice() {
  return ReadValue<AudioObjectID>(kAudioObjectSystemObject,
                                  kAudioHardwarePropertyDefaultInputDevice, "device-property");
}

bool IsVirtualDevice(AudioObjectID device) {
  return ReadValue<UInt32>(device, kAudioDevicePropertyTransportType, "device-property") ==
         kAudioDeviceTransportTypeVirtual;
}

bool HasInputStreams(AudioObjectID device) {
  const AudioObjectPropertyAddress address{
      kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The size alone answers the question: a device without input streams has zero bytes of stream
  // IDs to report, so the list is never fetched.
  return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == noErr && size != 0;
}

CFStringRef StringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  CFStringRef value = ReadValue<CFStringRef>(object, selector, "device-property");
  // A read can succeed and still leave null; refusing it here means callers get a usable reference
  // or a Failure.
  if (value == nullptr) throw Failure{"device-property"};
  return value;
}

std::vector<AudioObjectID> DeviceList() {
  const AudioObjectPropertyAddress address = GlobalAddress(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
      noErr)
    throw Failure{"devices"};
  // The limit counts bytes, not devices: at 4 bytes an ID, 1024 allows 256 devices. It is tested
  // before anything is allocated.
  if (size > 1024) throw Failure{"device-limit"};
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID), 0);
  // Rounded down to whole IDs so the call cannot write past the vector: a size of 10 gives 2 slots
  // and 8 bytes. If the list shrinks between the two calls, the slots left over keep their 0.
  UInt32 read = static_cast<UInt32>(devices.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &read,
                                 devices.data()) != noErr)
    throw Failure{"devices"};
  return devices;
}

AudioObjectID DeviceForInputUID(CFStringRef uid) {
  const AudioObjectPropertyAddress address = GlobalAddress(kAudioHardwarePropertyDeviceForUID);
  AudioObjectID device = 0;
  // Carries pointers both ways: the call reads the UID through the first and writes the ID through
  // the second, so device is filled although only the translation is passed.
  AudioValueTranslation translation{&uid, sizeof uid, &device, sizeof device};
  UInt32 size = sizeof translation;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                 &translation) != noErr)
    throw Failure{"input-selection"};
  return device;
}

bool VirtualMicHasExternalReader() {
  CFStringRef uid = CFSTR("app.kestrune.virtual-mic");
  const AudioObjectPropertyAddress translate =
      GlobalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  // Here the UID travels as the qualifier and the ID comes back as the data, unlike the
  // translation struct in DeviceForInputUID.
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &size,
                                 &device) != noErr ||
      device == 0)
    return false;
  const AudioObjectPropertyAddress reader{kExternalReaderSelector, kAudioObjectPropertyScopeInput,
                                          kAudioObjectPropertyElementMain};
  if (!AudioObjectHasProperty(device, &reader)) return false;
  UInt32 value = 0;
  size = sizeof value;
  return AudioObjectGetPropertyData(device, &reader, 0, nullptr, &size, &value) == noErr &&
         value != 0;
}

AudioObjectID ValidatedInputDevice(CFStringRef uid) {
  const AudioObjectID device = DeviceForInputUID(uid);
  // Tested before the transport type, because 0 names no device whose properties could be read.
  if (device == 0) throw Failure{"invalid-input"};
  if (IsVirtualDevice(device)) throw Failure{"invalid-input"};
  return device;
}
