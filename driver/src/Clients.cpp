// Adding and removing the device's clients.
#include "Clients.h"

#include <mutex>

#include "DriverInterface.h"
#include "HostCalls.h"
#include "IoAccounting.h"
#include "SharedWords.h"

// A null or non-string value is untrusted, and the type test must come first because the string
// calls accept only a CFString. The final dot in the prefixes ends a name part: "app.kestrune.x"
// passes and "app.kestrunex" does not. Electron's own identifier has no final dot, so it needs the
// separate exact comparison.
bool IsTrustedBundleId(CFStringRef bundleId) {
  if (bundleId == nullptr || CFGetTypeID(bundleId) != CFStringGetTypeID()) return false;
  return CFStringHasPrefix(bundleId, CFSTR("app.kestrune.")) ||
         CFStringCompare(bundleId, CFSTR("com.github.Electron"), 0) == kCFCompareEqualTo ||
         CFStringHasPrefix(bundleId, CFSTR("com.github.Electron."));
}

OSStatus Kestrune_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                  const AudioServerPlugInClientInfo* client) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  if (client == nullptr || client->mClientID == 0) return kAudioHardwareNoError;
  // Comparing strings is kept outside the lock.
  const bool trusted = IsTrustedBundleId(client->mBundleID);

  KestruneDriverState& state = *StateOf(driver);
  std::lock_guard lock(state.stateMutex);
  std::uint32_t chosen = kClientSlotCount;
  for (std::uint32_t i = 0; i < kClientSlotCount; ++i) {
    const ClientSlot& slot = state.clientSlots[i];
    if (slot.inUse && slot.clientId == client->mClientID) {
      chosen = i;
      break;
    }
    // The first free slot is only remembered, as the client may already hold a later one. With
    // slot 0 free and the client in slot 3, the scan ends with 3; stopping at 0 would list it
    // twice.
    if (!slot.inUse && chosen == kClientSlotCount) chosen = i;
  }
  // With 64 other clients known, this one stays unknown.
  if (chosen == kClientSlotCount) return kAudioHardwareNoError;

  ClientSlot& slot = state.clientSlots[chosen];
  // A client known from StartIO alone may already have starts. They are kept, or its removal would
  // subtract too few from the device total.
  const bool sameClient = slot.inUse && slot.clientId == client->mClientID;
  slot = ClientSlot{client->mClientID, client->mProcessID,           true, true,
                    trusted,           sameClient ? slot.ioCount : 0};
  StoreShared(state.trustedClientIds[chosen], trusted ? client->mClientID : 0u);
  return kAudioHardwareNoError;
}

OSStatus Kestrune_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                     const AudioServerPlugInClientInfo* client) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  if (client == nullptr || client->mClientID == 0) return kAudioHardwareNoError;

  KestruneDriverState& state = *StateOf(driver);
  bool ioEnded = false;
  bool markCleared = false;
  {
    std::lock_guard lock(state.stateMutex);
    std::uint64_t removedStarts = 0;
    for (std::uint32_t i = 0; i < kClientSlotCount; ++i) {
      const ClientSlot& slot = state.clientSlots[i];
      if (slot.inUse && slot.clientId == client->mClientID) {
        // The slot is a reference into the array, so its count is taken before the slot is freed.
        removedStarts += slot.ioCount;
        FreeClientSlot(state, i);
      }
    }
    const bool outsideRunning = AnyOutsideClientRunning(state);
    if (removedStarts > 0 && state.ioStartCount > 0) {
      // The total is unsigned, so it is clamped: removing 3 starts from a total of 2 gives 0
      // instead of wrapping round.
      state.ioStartCount = removedStarts >= state.ioStartCount
                               ? 0
                               : state.ioStartCount - static_cast<std::uint32_t>(removedStarts);
      if (state.ioStartCount == 0) {
        ioEnded = true;
        markCleared = EnterIdleState(state);
      }
    }
    if (!outsideRunning) markCleared = ClearExternalReadMark(state) || markCleared;
  }
  // The host is told only after the lock is released, since a property query it makes in response
  // may need the same lock.
  NotifyIoStateChanges(state, ioEnded, markCleared);
  return kAudioHardwareNoError;
}
