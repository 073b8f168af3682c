// An audio engine's way to the machine's sound: the IO that runs its cycles on an output device,
// and the microphone it hears through. A machine makes one per engine run (Machine::
// OpenEnginePort), with the engine's IOProc already made; no IOProc fault switch concerns it.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include "machine/machine_types.h"

namespace kestrune::platform {

class EnginePort {
 public:
  // Ends the output IO if End has not.
  virtual ~EnginePort() = default;

  // Start and End are called one at a time, never concurrently with each other.

  // Starts the output IO: from then on the port's IOProc runs once per cycle on the output
  // device's audio thread. Called once, before End, on any thread (also from an IOProc of the
  // same device, as a completion handler restarting an engine does).
  virtual OSStatus Start() = 0;
  // Stops and removes the output IO; once it returns the IOProc is not running (unless called
  // from it). Called on any thread, including the IOProc's; a second call does nothing.
  virtual void End() = 0;
  // What the engine hears (null when the port was opened without an input device). Owned by the
  // port; its Hear is called on the output device's audio thread only, from the IOProc.
  virtual EngineMicrophone* Microphone() = 0;
};

}  // namespace kestrune::platform
