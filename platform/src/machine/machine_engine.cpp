// What the simulated machine offers the audio engine: device entries, defaults, the voice model,
// and IO on an output device.
#include "machine/simulated_machine.h"

namespace kestrune::platform {

// Returns a copy, so the caller can go on using the spec after mutex_ is released and the world
// has changed. A filler device, a stream, a tap or an aggregate resolves to another kind and gives
// nothing.
std::optional<DeviceSpec> SimulatedMachine::PhysicalDevice(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  if (!world_) return std::nullopt;
  std::optional<ObjectRef> ref = ResolveLocked(device);
  if (!ref || ref->kind != ObjectRef::Kind::kDevice) return std::nullopt;
  const DeviceSpec* spec = world_->FindDevice(ref->uid);
  if (spec == nullptr) return std::nullopt;
  return *spec;
}

AudioObjectID SimulatedMachine::DefaultDevice(bool input) {
  std::lock_guard lock(mutex_);
  if (!world_) return kAudioObjectUnknown;
  const std::string& uid = input ? world_->default_input : world_->default_output;
  // An empty uid is the world's way of saying there is no default device, so it is answered before
  // any id lookup.
  return uid.empty() ? kAudioObjectUnknown : DeviceIdLocked(uid);
}

VoiceModelSpec SimulatedMachine::VoiceModel() {
  std::lock_guard lock(mutex_);
  return world_ ? world_->voice_model : VoiceModelSpec{};
}

std::optional<EchoSpec> SimulatedMachine::InputEcho(const std::string& device_uid) {
  std::lock_guard lock(mutex_);
  if (!world_) return std::nullopt;
  const DeviceSpec* device = world_->FindDevice(device_uid);
  return device == nullptr ? std::nullopt : device->echo;
}

OSStatus SimulatedMachine::CreateEngineIo(AudioObjectID device, AudioDeviceIOProc proc,
                                          void* client_data, AudioDeviceIOProcID* out_id) {
  OSStatus status = kAudioHardwareNoError;
  // If no IoDevice comes back, the status filled in here is the reason passed on to the engine.
  std::shared_ptr<IoDevice> io = IoDeviceFor(device, &status);
  if (!io) return status;
  return io->CreateProc(proc, client_data, out_id);
}

OSStatus SimulatedMachine::StartEngineIo(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  return io->Start(id);
}

void SimulatedMachine::EndEngineIo(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return;
  // Stop comes first because it waits for a running cycle. By the time the IOProc is removed, its
  // client data is no longer in use, unless the call comes from that IOProc itself.
  io->Stop(id);
  io->DestroyProc(id);
}

}  // namespace kestrune::platform
