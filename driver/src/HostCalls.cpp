/*
 * Carries the driver's messages to the audio server through the host pointer in the driver state.
 * Each path loads that pointer once, with acquire order, and checks both it and the function it
 * needs before the call. State changes are made elsewhere first and announced here afterwards, so
 * a listener that reads back at once sees the new value.
 */
#include "HostCalls.h"

#include "ObjectModel.h"

void NotifyPropertiesChanged(const KestruneDriverState& state, AudioObjectID objectId,
                             std::initializer_list<AudioObjectPropertyAddress> addresses) {
  const AudioServerPlugInHostRef host = state.host.load(std::memory_order_acquire);
  if (host == nullptr || host->PropertiesChanged == nullptr) return;
  host->PropertiesChanged(host, objectId, static_cast<UInt32>(addresses.size()), addresses.begin());
}

void NotifyIoStateChanges(const KestruneDriverState& state, bool runningChanged,
                          bool externalReaderCleared) {
  if (runningChanged) {
    NotifyPropertiesChanged(state, kObjectDevice,
                            {GlobalAddress(kAudioDevicePropertyDeviceIsRunning)});
  }
  // This address is built by hand because the property lives in the input scope, which
  // GlobalAddress does not give.
  if (externalReaderCleared) {
    NotifyPropertiesChanged(state, kObjectDevice,
                            {AudioObjectPropertyAddress{kKestruneDevicePropertyExternalReader,
                                                        kAudioObjectPropertyScopeInput,
                                                        kAudioObjectPropertyElementMain}});
  }
}

void NotifySampleRateApplied(const KestruneDriverState& state) {
  NotifyPropertiesChanged(state, kObjectDevice,
                          {GlobalAddress(kAudioDevicePropertyNominalSampleRate)});
  // Both stream formats contain the sample rate, so a rate change alters them too.
  for (const AudioObjectID stream : {kObjectInputStream, kObjectOutputStream}) {
    NotifyPropertiesChanged(state, stream,
                            {GlobalAddress(kAudioStreamPropertyVirtualFormat),
                             GlobalAddress(kAudioStreamPropertyPhysicalFormat)});
  }
}

bool HostCanRequestConfigurationChange(const KestruneDriverState& state) {
  const AudioServerPlugInHostRef host = state.host.load(std::memory_order_acquire);
  return host != nullptr && host->RequestDeviceConfigurationChange != nullptr;
}

OSStatus RequestConfigurationChange(const KestruneDriverState& state, UInt64 action) {
  const AudioServerPlugInHostRef host = state.host.load(std::memory_order_acquire);
  // No error here does not mean that a change will follow: without a usable host nothing was
  // asked. HostCanRequestConfigurationChange tells the two cases apart.
  if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr)
    return kAudioHardwareNoError;
  return host->RequestDeviceConfigurationChange(host, kObjectDevice, action, nullptr);
}
