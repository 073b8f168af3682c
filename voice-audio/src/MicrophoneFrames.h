// The stream loop's per-frame work on the microphone: every complete 480-sample block in the ring
// is converted to 16 kHz by the library and written as one 320-byte frame. Each frame gets its own
// write as soon as it is converted: the host receives it without delay and a reader that stops is
// noticed at that frame. The system call is the largest cost of the loop beside the library call,
// and it is kept on purpose.
#pragma once

#include <kestrune_aec.h>

#include "Capture.h"

// Throws Failure "resampler" when the library refuses a block, "consumer-stalled" when a frame
// cannot be written at once.
void DrainMicrophone(Capture& ring, KestruneAecProcessor* aec, int fd);

// The render monitor's: every complete 480-sample block written as one 960-byte frame.
void DrainRenderMonitor(Capture& ring, int fd);
