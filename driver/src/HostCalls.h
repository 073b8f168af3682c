// The two host functions the driver calls. Each reads the host table at the time of the call
// and does nothing when the host or the function is missing. Never call with stateMutex held.
#pragma once

#include <initializer_list>

#include "DriverState.h"

inline constexpr AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain};
}

void NotifyPropertiesChanged(const KestruneDriverState& state, AudioObjectID objectId,
                             std::initializer_list<AudioObjectPropertyAddress> addresses);

// Announces the running state ('goin') and, after it, the outside-reader property.
void NotifyIoStateChanges(const KestruneDriverState& state, bool runningChanged,
                          bool externalReaderCleared);

// Announces an applied sample rate on the device and on both streams.
void NotifySampleRateApplied(const KestruneDriverState& state);

// True when the host can take a configuration-change request.
bool HostCanRequestConfigurationChange(const KestruneDriverState& state);

// Asks the host for a configuration change; the host's own result is returned unchanged.
OSStatus RequestConfigurationChange(const KestruneDriverState& state, UInt64 action);
