// What an engine hears on the simulated machine: the input device's signal plus the echo of an
// output device's mix through the world's echo path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "machine/machine_types.h"
#include "simulated/acoustics.h"
#include "simulated/signal_source.h"
#include "simulated/simulated_world.h"

namespace kestrune::platform {

class SimulatedMachine;

class SimulatedEngineMicrophone final : public EngineMicrophone {
 public:
  // `output_uid`: the device the engine plays to, whose mix places the echo in time.
  SimulatedEngineMicrophone(SimulatedMachine& machine, AudioObjectID input_device,
                            std::string output_uid);

  void Hear(uint32_t count, double rate, uint32_t device_frames, double sample_time,
            float* microphone, float* echo) override;

 private:
  SimulatedMachine& machine_;
  const AudioObjectID input_device_;
  const std::string output_uid_;
  const std::shared_ptr<OutputHistory> output_history_;
  uint64_t world_version_ = ~uint64_t{0};  // of the world `device_` was read from
  std::optional<DeviceSpec> device_;       // the input device's world entry
  SignalSpec signal_;
  std::unique_ptr<SignalSource> source_;
  EchoPath echo_path_;
  std::shared_ptr<OutputHistory> echo_history_;  // of the device the microphone hears
  std::string echo_uid_;
};

}  // namespace kestrune::platform
