// The loopback ring: what the server mixes for the output stream, keyed by sample time, read
// back by input clients at their input sample times. Lock-free, tag-guarded per slot.
#pragma once

#include "DriverState.h"

// Finite, not negative, below 2^52 (where every integer is still exact).
bool IsUsableSampleTime(Float64 sampleTime);

// Empties every slot. Runs under stateMutex; IO may run meanwhile and then sees empty slots.
void ClearRing(KestruneDriverState& state);

// Stores frameCount interleaved stereo frames at output sample times base, base + 1, ...
void WriteMix(KestruneDriverState& state, Float64 baseSampleTime, UInt32 frameCount,
              const Float32* frames);

// Fills frameCount interleaved stereo frames from input sample times base, base + 1, ...,
// marking the read as an outside read when the client is not trusted.
void ReadInput(KestruneDriverState& state, UInt32 clientId, Float64 baseSampleTime,
               UInt32 frameCount, Float32* frames);
