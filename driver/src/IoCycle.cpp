// Starting and stopping IO, the zero time stamps and the IO operations of one cycle.
#include <limits>
#include <mutex>

#include "Clock.h"
#include "DriverInterface.h"
#include "HostCalls.h"
#include "IoAccounting.h"
#include "LoopbackRing.h"
#include "ObjectModel.h"
#include "SharedWords.h"

namespace {
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Counts one more start for the client, making a not-yet-added client's slot if one is free.
void CountClientStart(KestruneDriverState& state, UInt32 clientId) {
  // Client ID 0 gets no slot, since 0 is also what an empty entry of trustedClientIds holds; its
  // start still counts in ioStartCount.
  if (clientId == 0) return;
  // kClientSlotCount is one past the last index and doubles as "no free slot seen".
  std::uint32_t firstFree = kClientSlotCount;
  for (std::uint32_t i = 0; i < kClientSlotCount; ++i) {
    ClientSlot& slot = state.clientSlots[i];
    if (slot.inUse && slot.clientId == clientId) {
      // Stops at the maximum instead of wrapping to 0, which would make a running client look
      // idle.
      if (slot.ioCount < kMaxCount) ++slot.ioCount;
      return;
    }
    // The scan goes on after a free slot, because the client may sit further along. With slot 0
    // free and client 7 in slot 1, index 0 is only remembered and the start is counted in slot 1,
    // so no second slot appears for the same client.
    if (!slot.inUse && firstFree == kClientSlotCount) firstFree = i;
  }
  // With the table full, the start is counted in ioStartCount alone.
  if (firstFree == kClientSlotCount) return;
  // Never added: it cannot have shown a trusted bundle identifier.
  state.clientSlots[firstFree] = ClientSlot{clientId, 0, true, false, false, 1};
  // Keeps the mirror in step with the slot: ReadInput looks up trust there, without the lock, and
  // must not find an earlier owner's ID.
  StoreShared(state.trustedClientIds[firstFree], 0);
}
}  // namespace

OSStatus Kestrune_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                          UInt32 clientId) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  KestruneDriverState& state = *StateOf(driver);
  bool firstStart = false;
  {
    std::lock_guard lock(state.stateMutex);
    // Refused before anything changes; a wrap to 0 would make the next start look like the first
    // and reset a running device.
    if (state.ioStartCount == kMaxCount) return kAudioHardwareIllegalOperationError;
    // Only the step from 0 to 1 prepares the device. A client that joins later must not empty the
    // ring or move the clock under those already running.
    if (state.ioStartCount == 0) {
      firstStart = true;
      ClearRing(state);
      state.lastExternalReadHostTime.store(0, std::memory_order_relaxed);
      ReanchorClock(state, std::nullopt);
      state.isRunning.store(true, std::memory_order_relaxed);
    }
    ++state.ioStartCount;
    CountClientStart(state, clientId);
  }
  // The lock's scope has ended, as host calls must not run under stateMutex; firstStart carries
  // the decision out.
  NotifyIoStateChanges(state, firstStart, false);
  return kAudioHardwareNoError;
}

OSStatus Kestrune_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                         UInt32 clientId) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  KestruneDriverState& state = *StateOf(driver);
  bool lastStop = false;
  bool markCleared = false;
  {
    std::lock_guard lock(state.stateMutex);
    if (clientId != 0) {
      for (std::uint32_t i = 0; i < kClientSlotCount; ++i) {
        ClientSlot& slot = state.clientSlots[i];
        if (!slot.inUse || slot.clientId != clientId) continue;
        if (slot.ioCount > 0) --slot.ioCount;
        // A slot that CountClientStart made goes with its last stop, while a registered one stays
        // with a count of 0.
        if (slot.ioCount == 0 && !slot.registered) FreeClientSlot(state, i);
      }
    }
    // Looked up after this client's own count went down, so its last stop no longer counts as
    // running. Example: a trusted client and an outsider each started once. The outsider stops:
    // ioStartCount goes from 2 to 1, no outsider is left, and a pending mark is cleared although
    // the device keeps running.
    const bool outsideRunning = AnyOutsideClientRunning(state);
    // The test for 0 comes first, so a surplus stop neither wraps the count nor idles the device
    // again.
    if (state.ioStartCount > 0 && --state.ioStartCount == 0) {
      lastStop = true;
      markCleared = EnterIdleState(state);
    }
    // After EnterIdleState the mark is usually already 0 and this second clear returns false; the
    // "or" keeps the earlier true, so the change is still announced.
    if (!outsideRunning) markCleared = ClearExternalReadMark(state) || markCleared;
  }
  NotifyIoStateChanges(state, lastStop, markCleared);
  return kAudioHardwareNoError;
}

OSStatus Kestrune_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                   UInt32 /*clientId*/, Float64* outSampleTime, UInt64* outHostTime,
                                   UInt64* outSeed) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  // All three pointers are checked before the first store, so a failed call leaves every output
  // untouched.
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const ZeroTimeStamp stamp = ReadZeroTimeStamp(*StateOf(driver));
  *outSampleTime = stamp.sampleTime;
  *outHostTime = stamp.hostTime;
  *outSeed = stamp.seed;
  return kAudioHardwareNoError;
}

// The two operations accepted here are the ones DoIOOperation has branches for, so both places
// must change together. Any other operation is answered with success and "will not do". In place
// holds because DoIOOperation works on the main buffer alone.
OSStatus Kestrune_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                    UInt32 /*clientId*/, UInt32 operationId, Boolean* outWillDo,
                                    Boolean* outWillDoInPlace) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  if (outWillDo == nullptr || outWillDoInPlace == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  *outWillDo = operationId == kAudioServerPlugInIOOperationReadInput ||
               operationId == kAudioServerPlugInIOOperationWriteMix;
  *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

// Nothing is prepared per operation; the call only confirms the device.
OSStatus Kestrune_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                   UInt32, UInt32, UInt32,
                                   const AudioServerPlugInIOCycleInfo*) noexcept {
  return IsDeviceCall(driver, deviceId) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Kestrune_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId, UInt32,
                                 UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) noexcept {
  return IsDeviceCall(driver, deviceId) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Kestrune_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                AudioObjectID /*streamId*/, UInt32 clientId, UInt32 operationId,
                                UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                                void* mainBuffer, void* /*secondaryBuffer*/) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  // An empty cycle succeeds before the pointer checks, so null pointers are accepted with it.
  if (frameCount == 0) return kAudioHardwareNoError;
  if (cycleInfo == nullptr || mainBuffer == nullptr) return kAudioHardwareIllegalOperationError;
  KestruneDriverState& state = *StateOf(driver);
  // The operation ID alone picks the direction. Writes are keyed by output time and reads by input
  // time: a frame mixed at output time 1000 is tagged 1001 and comes back when a reader's input
  // time is 1000. Other operations leave the buffer as it is.
  if (operationId == kAudioServerPlugInIOOperationWriteMix) {
    WriteMix(state, cycleInfo->mOutputTime.mSampleTime, frameCount,
             static_cast<const Float32*>(mainBuffer));
  } else if (operationId == kAudioServerPlugInIOOperationReadInput) {
    ReadInput(state, clientId, cycleInfo->mInputTime.mSampleTime, frameCount,
              static_cast<Float32*>(mainBuffer));
  }
  return kAudioHardwareNoError;
}
