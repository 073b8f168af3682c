/*
 * Forwards an engine's start and end to the machine for one device and IOProc, with the destructor
 * ending whatever was not ended explicitly.
 */
#include "machine/simulated_engine_port.h"

#include "machine/simulated_machine.h"

namespace kestrune::platform {

SimulatedEnginePort::SimulatedEnginePort(SimulatedMachine& machine, AudioObjectID device,
                                         AudioDeviceIOProcID id,
                                         std::unique_ptr<EngineMicrophone> microphone)
    : machine_(machine), device_(device), id_(id), microphone_(std::move(microphone)) {}

SimulatedEnginePort::~SimulatedEnginePort() {
  End();
}

OSStatus SimulatedEnginePort::Start() {
  return machine_.StartEngineIo(device_, id_);
}

void SimulatedEnginePort::End() {
  // An explicit End and the destructor's own call both come here; the flag lets only the first
  // reach the machine.
  if (ended_) return;
  ended_ = true;
  machine_.EndEngineIo(device_, id_);
}

}  // namespace kestrune::platform
