/*
 * Turns the host's tick counter into a device time line of whole periods. ReanchorClock writes the
 * anchor, seed and period length between two increments of clockSequence, and ReadZeroTimeStamp
 * copies them without a lock, starting again if the sequence was odd or moved. Two writers at once
 * would break the odd and even scheme, so writers need stateMutex.
 */
#include "Clock.h"

#include <mach/mach_time.h>

#include <cmath>

namespace {
// 16384 frames expressed in nanoseconds × sample rate.
constexpr Float64 kPeriodNanosecondsTimesRate = 16384000000000.0;
// Quotients at or above this cannot be represented as UInt64.
constexpr Float64 kMaxPeriods = 18446744073709549568.0;
}  // namespace

// A tick lasts numer/denom nanoseconds, hence the inverted fraction. At 48000 Hz a period is about
// 341333333 ns; with a time base of 125/3 that is 8192000 ticks.
Float64 HostTicksPerPeriod(const KestruneDriverState& state, Float64 sampleRate) {
  return static_cast<Float64>(state.timebaseDenom) * (kPeriodNanosecondsTimesRate / sampleRate) /
         static_cast<Float64>(state.timebaseNumer);
}

void ReanchorClock(KestruneDriverState& state, std::optional<Float64> newHostTicksPerPeriod) {
  // Odd from here: readers retry until the closing increment.
  state.clockSequence.fetch_add(1, std::memory_order_relaxed);
  if (newHostTicksPerPeriod) {
    state.hostTicksPerPeriod.store(*newHostTicksPerPeriod, std::memory_order_release);
  }
  state.anchorHostTime.store(mach_absolute_time(), std::memory_order_release);
  state.timestampSeed.fetch_add(1, std::memory_order_release);
  state.clockSequence.fetch_add(1, std::memory_order_release);
}

ZeroTimeStamp ReadZeroTimeStamp(const KestruneDriverState& state) {
  std::uint64_t anchor = 0;
  Float64 ticksPerPeriod = 0.0;
  std::uint64_t seed = 0;
  for (;;) {
    const std::uint64_t before = state.clockSequence.load(std::memory_order_acquire);
    if (before & 1U) continue;
    // Acquire loads keep the closing sequence load from moving above them.
    anchor = state.anchorHostTime.load(std::memory_order_acquire);
    ticksPerPeriod = state.hostTicksPerPeriod.load(std::memory_order_acquire);
    seed = state.timestampSeed.load(std::memory_order_acquire);
    if (state.clockSequence.load(std::memory_order_relaxed) == before) break;
  }

  const std::uint64_t now = mach_absolute_time();
  Float64 periods = 0.0;
  if (now > anchor && ticksPerPeriod > 0.0) {
    const Float64 quotient = static_cast<Float64>(now - anchor) / ticksPerPeriod;
    // The cast drops the unfinished period. With 8192000 ticks per period and 20000000 elapsed,
    // 2.44 becomes 2, giving sample time 32768 at anchor + 16384000.
    periods = quotient < kMaxPeriods ? static_cast<Float64>(static_cast<std::uint64_t>(quotient))
                                     : kMaxPeriods;
  }
  return ZeroTimeStamp{
      static_cast<Float64>(kFramesPerZeroTimeStampPeriod) * periods,
      anchor + static_cast<std::uint64_t>(std::llround(ticksPerPeriod * periods)),
      seed,
  };
}
