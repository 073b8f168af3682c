// An engine port on the simulated machine: an IOProc on a simulated output device, and the
// microphone that hears the world's input device and the echo of that output.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <memory>

#include "machine/engine_port.h"

namespace kestrune::platform {

class SimulatedMachine;

class SimulatedEnginePort final : public EnginePort {
 public:
  // `id`: an IOProc already made on `device`, which the port ends.
  SimulatedEnginePort(SimulatedMachine& machine, AudioObjectID device, AudioDeviceIOProcID id,
                      std::unique_ptr<EngineMicrophone> microphone);
  ~SimulatedEnginePort() override;

  OSStatus Start() override;
  void End() override;
  EngineMicrophone* Microphone() override { return microphone_.get(); }

 private:
  SimulatedMachine& machine_;
  const AudioObjectID device_;
  const AudioDeviceIOProcID id_;
  bool ended_ = false;
  const std::unique_ptr<EngineMicrophone> microphone_;
};

}  // namespace kestrune::platform
