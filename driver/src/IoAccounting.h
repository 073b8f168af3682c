// Bookkeeping shared by StopIO and RemoveDeviceClient. Callers hold stateMutex.
#pragma once

#include "DriverState.h"
#include "ObjectModel.h"

// Frees a client slot and its trusted-ID mirror.
void FreeClientSlot(KestruneDriverState& state, std::uint32_t slotIndex);

// True when a client that is not trusted still runs IO.
bool AnyOutsideClientRunning(const KestruneDriverState& state);

// Clears the pending outside-read mark; true when one was pending.
bool ClearExternalReadMark(KestruneDriverState& state);

// The device goes idle: not running, no outside-read mark, empty ring. Returns whether a mark
// was pending.
bool EnterIdleState(KestruneDriverState& state);

// Device-bound calls answer only for the one device.
inline bool IsDeviceCall(AudioServerPlugInDriverRef driver, AudioObjectID deviceId) {
  return driver != nullptr && deviceId == kObjectDevice;
}
