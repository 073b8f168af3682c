// The device clock: the host clock cut into periods of 16384 frames at the nominal rate,
// published to the IO thread through a sequence lock.
#pragma once

#include <optional>

#include "DriverState.h"

// Host ticks per 16384-frame period at the given rate, for the state's time base.
Float64 HostTicksPerPeriod(const KestruneDriverState& state, Float64 sampleRate);

// Restarts the time line at sample time 0 now, with a new seed; optionally stores a new period
// length. The caller holds stateMutex (the only writer).
void ReanchorClock(KestruneDriverState& state, std::optional<Float64> newHostTicksPerPeriod);

struct ZeroTimeStamp {
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};

// The latest period boundary at or before now. Lock-free; retries while a writer is active.
ZeroTimeStamp ReadZeroTimeStamp(const KestruneDriverState& state);
