// The bundle's entry points, the interface table and the component-object functions.
#include <mach/mach_time.h>

#include <mutex>
#include <new>

#include "Clock.h"
#include "DriverInterface.h"
#include "DriverState.h"

namespace {
// 16384 frames at 48000 Hz, in nanoseconds.
constexpr Float64 kInitialNanosecondsPerPeriod = 341333333.3333333;
}  // namespace

// Entries are matched by position, so their order must be that of the interface structure; the
// leading null is its reserved field. Every driver instance shares this one table.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    Kestrune_QueryInterface,
    Kestrune_AddRef,
    Kestrune_Release,
    Kestrune_Initialize,
    Kestrune_CreateDevice,
    Kestrune_DestroyDevice,
    Kestrune_AddDeviceClient,
    Kestrune_RemoveDeviceClient,
    Kestrune_PerformDeviceConfigurationChange,
    Kestrune_AbortDeviceConfigurationChange,
    Kestrune_HasProperty,
    Kestrune_IsPropertySettable,
    Kestrune_GetPropertyDataSize,
    Kestrune_GetPropertyData,
    Kestrune_SetPropertyData,
    Kestrune_StartIO,
    Kestrune_StopIO,
    Kestrune_GetZeroTimeStamp,
    Kestrune_WillDoIOOperation,
    Kestrune_BeginIOOperation,
    Kestrune_DoIOOperation,
    Kestrune_EndIOOperation,
};

// Returns a new state holding one reference, which belongs to the caller, or null for another
// plug-in type or when memory runs out.
void* KestruneAudioPlugIn_Create(CFAllocatorRef /*allocator*/, CFUUIDRef requestedType) noexcept {
  if (requestedType == nullptr || !CFEqual(requestedType, kAudioServerPlugInTypeUUID)) {
    return nullptr;
  }
  // Value-initialised: every atomic, slot and ring entry starts at zero.
  auto* state = new (std::nothrow) KestruneDriverState{};
  if (state == nullptr) return nullptr;

  // This is the caller's reference; a single Release without further AddRef deletes the state.
  state->refCount.store(1, std::memory_order_relaxed);
  state->nominalSampleRate = kInitialSampleRate;
  state->inputVolume.store(1.0f, std::memory_order_relaxed);
  state->outputVolume.store(1.0f, std::memory_order_relaxed);
  state->clockSequence.store(2, std::memory_order_relaxed);
  state->timestampSeed.store(1, std::memory_order_relaxed);

  // Starts at zero so that a failed query, which leaves it unwritten, ends in the fallback below.
  mach_timebase_info_data_t timebase{0, 0};
  mach_timebase_info(&timebase);
  // A time base that cannot convert (a zero term) is taken as nanoseconds.
  if (timebase.numer == 0 || timebase.denom == 0) {
    state->timebaseNumer = 1;
    state->timebaseDenom = 1;
    state->hostTicksPerPeriod.store(kInitialNanosecondsPerPeriod, std::memory_order_relaxed);
  } else {
    state->timebaseNumer = timebase.numer;
    state->timebaseDenom = timebase.denom;
    // Nanoseconds are ticks × numer / denom, so the period in ticks needs the inverse. With a time
    // base of 125/3, 341333333.33 × 3 / 125 gives 8192000 ticks.
    state->hostTicksPerPeriod.store(static_cast<Float64>(timebase.denom) *
                                        kInitialNanosecondsPerPeriod /
                                        static_cast<Float64>(timebase.numer),
                                    std::memory_order_relaxed);
  }
  {
    // Nobody else has the pointer yet, so the lock is uncontended; it keeps to the rule that
    // ReanchorClock is called with stateMutex held.
    std::lock_guard lock(state->stateMutex);
    ReanchorClock(*state, std::nullopt);
  }
  // The state's own address is what the host receives as driver reference, and its calls go
  // through this table pointer.
  state->interfaceTable = &gDriverInterface;
  return state;
}

// A second name for the same factory; each successful call makes a separate state.
void* AudioServerPlugIn_Main(CFAllocatorRef allocator, CFUUIDRef requestedType) noexcept {
  return KestruneAudioPlugIn_Create(allocator, requestedType);
}

HRESULT Kestrune_QueryInterface(void* driver, REFIID interfaceId, LPVOID* out) noexcept {
  // The output is cleared before any other check, so later failures leave null there and not a
  // stale pointer.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (driver == nullptr) return E_INVALIDARG;
  // The created UUID is owned here and released once both comparisons are done, ahead of the
  // remaining returns.
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, interfaceId);
  if (requested == nullptr) return E_NOINTERFACE;
  const bool known =
      CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(requested);
  if (!known) return E_NOINTERFACE;
  // The pointer handed out carries its own reference, to be matched by one Release. Relaxed order
  // is enough, since the caller already holds a reference that keeps the state alive.
  StateOf(driver)->refCount.fetch_add(1, std::memory_order_relaxed);
  *out = driver;
  return S_OK;
}

ULONG Kestrune_AddRef(void* driver) noexcept {
  if (driver == nullptr) return 0;
  return StateOf(driver)->refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG Kestrune_Release(void* driver) noexcept {
  if (driver == nullptr) return 0;
  KestruneDriverState* state = StateOf(driver);
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes the other holders' earlier writes visible before the delete, and the result comes
  // from a local because the state may be gone.
  const std::uint32_t remaining = state->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) delete state;
  return remaining;
}

OSStatus Kestrune_Initialize(AudioServerPlugInDriverRef driver,
                             AudioServerPlugInHostRef host) noexcept {
  if (driver == nullptr) return kAudioHardwareBadObjectError;
  KestruneDriverState& state = *StateOf(driver);
  std::lock_guard lock(state.stateMutex);
  // The release store publishes the host to threads that load the pointer with acquire order.
  state.host.store(host, std::memory_order_release);
  // Replaces the period set at creation with one worked out from the current nominal rate, which
  // is read under the lock.
  ReanchorClock(state, HostTicksPerPeriod(state, state.nominalSampleRate));
  return kAudioHardwareNoError;
}

// The object tree is fixed, so devices can be neither created nor destroyed on request.
OSStatus Kestrune_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef,
                               const AudioServerPlugInClientInfo*, AudioObjectID*) noexcept {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus Kestrune_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) noexcept {
  return kAudioHardwareUnsupportedOperationError;
}
