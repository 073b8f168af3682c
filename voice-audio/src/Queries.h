// The two one-shot modes: "--capabilities" and "--inputs". Each emits one object on standard
// output; a Failure leaves standard output empty.
#pragma once

#include <CoreAudio/AudioHardware.h>

void RunCapabilities(bool microphone_authorized, AudioObjectID start_output);
void RunInputListing();

// Whether a stream may play into this output: there is one, and it is not virtual.
bool OutputSupported(AudioObjectID start_output);
