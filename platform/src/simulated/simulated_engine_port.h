// An engine port on the simulated machine: an IOProc on a simulated output device that renders
// the engine's output into the device's buffers, and the microphone that hears the world's input
// device and the echo of that output.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <memory>
#include <vector>

#include "machine/engine_port.h"

namespace kestrune::platform {

class SimulatedMachine;

class SimulatedEnginePort final : public EnginePort {
 public:
  // The port's IOProc on `device`: it renders through `render` at `rate` (the device's output
  // rate). Owned by a shared_ptr that each call holds, so the port may be destroyed from inside
  // the render.
  class Output : public std::enable_shared_from_this<Output> {
   public:
    Output(EngineRenderProc render, void* context, double rate)
        : render_(render), context_(context), rate_(rate) {}
    static OSStatus IoProc(AudioObjectID device, const AudioTimeStamp* now,
                           const AudioBufferList* input, const AudioTimeStamp* input_time,
                           AudioBufferList* output, const AudioTimeStamp* output_time,
                           void* client_data);

   private:
    void Render(AudioBufferList& output, double sample_time);
    const EngineRenderProc render_;
    void* const context_;
    const double rate_;
    std::vector<float> interleaved_;  // audio thread only
  };

  // `id`: the IOProc `output` was made with on `device`, which the port ends.
  SimulatedEnginePort(SimulatedMachine& machine, AudioObjectID device, AudioDeviceIOProcID id,
                      std::shared_ptr<Output> output, std::unique_ptr<EngineMicrophone> microphone);
  ~SimulatedEnginePort() override;

  OSStatus Start() override;
  void End() override;
  EngineMicrophone* Microphone() override { return microphone_.get(); }

 private:
  SimulatedMachine& machine_;
  const AudioObjectID device_;
  const AudioDeviceIOProcID id_;
  bool ended_ = false;
  const std::shared_ptr<Output> output_;
  const std::unique_ptr<EngineMicrophone> microphone_;
};

}  // namespace kestrune::platform
