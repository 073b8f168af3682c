// What the simulated machine offers the audio engine: device entries and its port: the microphone
// it hears and IO on an output device.
#include "simulated/engine_microphone.h"
#include "simulated/simulated_engine_port.h"
#include "simulated/simulated_machine.h"

namespace kestrune::platform {

// Resolves the id and copies the world's entry while the lock is held, so the caller can keep
// using the result after the world changes. Without a world, or for an id that does not resolve or
// names another kind of object, such as an aggregate, the result is empty.
std::optional<DeviceSpec> SimulatedMachine::PhysicalDevice(AudioObjectID device) {
  LockGuard lock(mutex_);
  if (!world_) return std::nullopt;
  std::optional<ObjectRef> ref = model_.ResolveLocked(device);
  if (!ref || ref->kind != ObjectRef::Kind::kDevice) return std::nullopt;
  const DeviceSpec* spec = world_->FindDevice(ref->uid);
  if (spec == nullptr) return std::nullopt;
  return *spec;
}

std::unique_ptr<EnginePort> SimulatedMachine::OpenEnginePort(AudioObjectID output_device,
                                                             const EngineDevice& output,
                                                             AudioObjectID input_device,
                                                             EngineRenderProc render, void* context,
                                                             OSStatus* out_status) {
  std::unique_ptr<EngineMicrophone> microphone;
  if (input_device != kAudioObjectUnknown)
    microphone = std::make_unique<SimulatedEngineMicrophone>(*this, input_device, output.uid);
  // The IOProc is given only a raw pointer to this object, so the port takes ownership of it below
  // and has to keep it for as long as the proc can run.
  auto rendered =
      std::make_shared<SimulatedEnginePort::Output>(render, context, output.output_rate);
  AudioDeviceIOProcID id = nullptr;
  *out_status =
      CreateProcOn(output_device, SimulatedEnginePort::Output::IoProc, rendered.get(), &id);
  // On failure the microphone and the output object are freed here, and the caller is left with
  // just the status.
  if (*out_status != kAudioHardwareNoError) return nullptr;
  return std::make_unique<SimulatedEnginePort>(*this, output_device, id, std::move(rendered),
                                               std::move(microphone));
}

OSStatus SimulatedMachine::StartEngineIo(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  return io->Start(id);
}

void SimulatedMachine::EndEngineIo(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return;
  // The local shared_ptr keeps the device alive across both calls; the proc is stopped before it
  // is destroyed.
  io->Stop(id);
  io->DestroyProc(id);
}

}  // namespace kestrune::platform
