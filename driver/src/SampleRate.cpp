/*
 * Moves the device to another supported sample rate, either at once or in two steps through the
 * server. A set request is checked and then either applied directly or packed into an action,
 * which the server hands back to Kestrune_PerformDeviceConfigurationChange. Both routes store the
 * rate, clear the ring and re-anchor the clock under one hold of stateMutex, and notify only after
 * releasing it.
 */
#include "SampleRate.h"

#include <cmath>
#include <mutex>

#include "Clock.h"
#include "DriverInterface.h"
#include "HostCalls.h"
#include "IoAccounting.h"
#include "LoopbackRing.h"

namespace {
constexpr Float64 kRateTolerance = 0.5;

bool IsSameRate(Float64 a, Float64 b) {
  return std::fabs(a - b) < kRateTolerance;
}

// Stores the rate and restarts the time line for it. The caller holds stateMutex.
void ApplySampleRateLocked(KestruneDriverState& state, Float64 rate) {
  state.nominalSampleRate = rate;
  ClearRing(state);
  ReanchorClock(state, HostTicksPerPeriod(state, rate));
}
}  // namespace

bool IsSupportedSampleRate(Float64 rate) {
  for (const Float64 supported : kSupportedSampleRates) {
    if (IsSameRate(rate, supported)) return true;
  }
  return false;
}

UInt64 SampleRateChangeAction(Float64 rate) {
  // Packs kind and rate into one word: 48000 Hz becomes (1 << 32) | 48000, which is 4295015296.
  return (kSampleRateChangeKind << 32) | static_cast<std::uint32_t>(std::llround(rate));
}

OSStatus RequestOrApplySampleRateChange(KestruneDriverState& state, Float64 rate) {
  if (!IsSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  {
    std::unique_lock lock(state.stateMutex);
    // A rate within half a hertz of the current one succeeds without clearing the ring or
    // notifying anyone.
    if (IsSameRate(state.nominalSampleRate, rate)) return kAudioHardwareNoError;
    if (HostCanRequestConfigurationChange(state)) {
      // The server applies it later through PerformDeviceConfigurationChange, or never.
      lock.unlock();
      // The stored rate is still the old one when this returns.
      return RequestConfigurationChange(state, SampleRateChangeAction(rate));
    }
    ApplySampleRateLocked(state, rate);
  }
  NotifySampleRateApplied(state);
  return kAudioHardwareNoError;
}

OSStatus Kestrune_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                   AudioObjectID deviceId, UInt64 action,
                                                   void* /*info*/) noexcept {
  if (!IsDeviceCall(driver, deviceId)) return kAudioHardwareBadObjectError;
  // Actions of another kind are accepted and ignored.
  if ((action >> 32) != kSampleRateChangeKind) return kAudioHardwareNoError;
  // The cast to 32 bits drops the kind and leaves the whole-hertz rate.
  const auto rate = static_cast<Float64>(static_cast<std::uint32_t>(action));
  if (!IsSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  KestruneDriverState& state = *StateOf(driver);
  {
    std::lock_guard lock(state.stateMutex);
    ApplySampleRateLocked(state, rate);
  }
  NotifySampleRateApplied(state);
  return kAudioHardwareNoError;
}

OSStatus Kestrune_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID deviceId, UInt64, void*) noexcept {
  // Requesting a change stored nothing, so there is nothing to undo.
  return IsDeviceCall(driver, deviceId) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}
