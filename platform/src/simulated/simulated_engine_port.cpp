#include "simulated/simulated_engine_port.h"

#include <algorithm>

#include "simulated/simulated_machine.h"

namespace kestrune::platform {

OSStatus SimulatedEnginePort::Output::IoProc(AudioObjectID, const AudioTimeStamp*,
                                             const AudioBufferList*, const AudioTimeStamp*,
                                             AudioBufferList* output,
                                             const AudioTimeStamp* output_time, void* client_data) {
  // Held through the call: the render may end the port and its owner may drop it meanwhile (a
  // completion handler restarting an engine). The port's End waits for a call made from
  // elsewhere, so the output lives until here.
  std::shared_ptr<Output> self = static_cast<Output*>(client_data)->shared_from_this();
  if (output == nullptr || output->mNumberBuffers == 0) return noErr;
  self->Render(*output, output_time != nullptr ? output_time->mSampleTime : 0.0);
  return noErr;
}

void SimulatedEnginePort::Output::Render(AudioBufferList& output, double sample_time) {
  // The device's channels, over however many buffers its layout spreads them.
  uint32_t channels = 0;
  for (UInt32 b = 0; b < output.mNumberBuffers; ++b)
    channels += std::max<UInt32>(output.mBuffers[b].mNumberChannels, 1);
  const AudioBuffer& first = output.mBuffers[0];
  const auto frames = static_cast<uint32_t>(
      first.mDataByteSize / (sizeof(float) * std::max<UInt32>(first.mNumberChannels, 1)));
  interleaved_.assign(static_cast<size_t>(frames) * channels, 0.0f);
  render_(context_, interleaved_.data(), frames, channels, rate_, sample_time);
  // Added to what the device's other IOProcs wrote.
  uint32_t first_channel = 0;
  for (UInt32 b = 0; b < output.mNumberBuffers; ++b) {
    AudioBuffer& buffer = output.mBuffers[b];
    const uint32_t buffer_channels = std::max<UInt32>(buffer.mNumberChannels, 1);
    const auto buffer_frames =
        std::min<uint32_t>(frames, buffer.mDataByteSize / (sizeof(float) * buffer_channels));
    auto* data = static_cast<float*>(buffer.mData);
    if (data != nullptr)
      for (uint32_t f = 0; f < buffer_frames; ++f)
        for (uint32_t c = 0; c < buffer_channels; ++c)
          data[f * buffer_channels + c] += interleaved_[f * channels + first_channel + c];
    first_channel += buffer_channels;
  }
}

SimulatedEnginePort::SimulatedEnginePort(SimulatedMachine& machine, AudioObjectID device,
                                         AudioDeviceIOProcID id, std::shared_ptr<Output> output,
                                         std::unique_ptr<EngineMicrophone> microphone)
    : machine_(machine),
      device_(device),
      id_(id),
      output_(std::move(output)),
      microphone_(std::move(microphone)) {}

SimulatedEnginePort::~SimulatedEnginePort() {
  End();
}

OSStatus SimulatedEnginePort::Start() {
  return machine_.StartEngineIo(device_, id_);
}

void SimulatedEnginePort::End() {
  if (ended_) return;
  ended_ = true;
  machine_.EndEngineIo(device_, id_);
}

}  // namespace kestrune::platform
