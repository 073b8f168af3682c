// The duplex stream: the microphone through the engine's voice processing to 16 kHz frames on
// standard output, playback commands from standard input, and the render monitor on
// descriptor 3.
#pragma once

#include <CoreAudio/AudioHardware.h>

struct StreamOptions {
  bool diagnostic = false;      // "--stream-diagnostic"
  bool render_monitor = false;  // diagnostic, and the host passed a descriptor 3
  AudioObjectID start_output = 0;
};

// Runs an admitted stream to its end; returns the exit status (0 after a normal end, 1 after a
// failure, which has been reported).
int RunStream(const StreamOptions& options);
