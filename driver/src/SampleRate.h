// Sample-rate changes: asked of the server when it can take requests, else applied at once.
#pragma once

#include "DriverState.h"

// The kind of configuration change in the high word of an action; the low word is the rate.
inline constexpr UInt64 kSampleRateChangeKind = 1;

// The nominal rates the device runs at, in the order the property tables list them.
inline constexpr Float64 kSupportedSampleRates[] = {16000.0, 24000.0, 44100.0, 48000.0};

// Strictly within 0.5 Hz of one of the supported rates.
bool IsSupportedSampleRate(Float64 rate);

// The action that asks for the given rate, rounded to whole hertz.
UInt64 SampleRateChangeAction(Float64 rate);

// The one path by which a set of the rate or of a stream format reaches the rate.
OSStatus RequestOrApplySampleRateChange(KestruneDriverState& state, Float64 rate);
