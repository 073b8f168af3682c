// An audio engine's way to the machine's sound: the IO that runs its cycles on an output device,
// and the microphone it hears through. A machine makes one per engine run (Machine::
// OpenEnginePort); no IOProc fault switch concerns it.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <cstdint>

#include "machine/machine_types.h"

namespace kestrune::platform {

// Renders one cycle of an engine's output into `interleaved` (zeroed on entry): `frames` frames
// of `channels` channels at `rate`; `sample_time`: the output's frames before this cycle. Called
// with the `context` the port was opened with, on the thread that runs the output's cycles (a
// device's audio thread, or a playback stream's), with no lock of the platform held.
using EngineRenderProc = void (*)(void* context, float* interleaved, uint32_t frames,
                                  uint32_t channels, double rate, double sample_time);

class EnginePort {
 public:
  // Ends the output IO if End has not.
  virtual ~EnginePort() = default;

  // Start and End are called one at a time, never concurrently with each other.

  // Starts the output IO: from then on the port's render proc runs once per cycle. Called once,
  // before End, on any thread (also from inside a render of another port, as a completion
  // handler restarting an engine does).
  virtual OSStatus Start() = 0;
  // Stops and removes the output IO; once it returns the render proc is not running and is not
  // called again (unless End is called from inside it). Called on any thread, including from
  // inside the render; a second call does nothing. The port may be destroyed from inside its own
  // render once End was called.
  virtual void End() = 0;
  // What the engine hears (null when the port was opened without an input device). Owned by the
  // port; its Hear is called from inside the render only.
  virtual EngineMicrophone* Microphone() = 0;
};

}  // namespace kestrune::platform
