// IOProcs on the live machine's devices: each device's IO is an IoDevice whose endpoint records
// from or plays to the server's device, paced by the stream's buffers.
#include "config/world.h"
#include "live/live_endpoint.h"
#include "live/live_machine.h"
#include "objects/hosted_objects.h"

namespace kestrune::platform {
namespace {

std::optional<IoStream> IoStreamOf(const std::optional<StreamFormat>& format) {
  if (!format) return std::nullopt;
  return IoStream{format->channels, format->rate, IoLayout::kInterleaved};
}

std::optional<live::StreamFormat> ServerFormatOf(const std::optional<StreamFormat>& format) {
  if (!format) return std::nullopt;
  return live::StreamFormat{static_cast<uint32_t>(format->rate), format->channels};
}

}  // namespace

std::shared_ptr<IoDevice> LiveMachine::IoDeviceFor(AudioObjectID device, OSStatus* status) {
  std::lock_guard lock(mutex_);
  *status = kAudioHardwareNoError;
  if (!world_ || !session_) {
    *status = kAudioHardwareNotRunningError;
    return nullptr;
  }
  std::optional<ObjectRef> ref = model_.ResolveLocked(device);
  const DeviceFacts* facts = nullptr;
  if (ref && ref->kind == ObjectRef::Kind::kDevice)
    facts = model_.FactsLocked()->FindDevice(ref->uid);
  if (facts == nullptr) {
    *status = ref ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
    return nullptr;
  }
  IoShape shape;
  shape.input = IoStreamOf(facts->input);
  shape.output = IoStreamOf(facts->output);
  shape.rate = facts->output ? facts->output->rate : facts->input->rate;
  shape.buffer_frames = facts->buffer_frames;
  shape.missing_input = faults_.Check("ioMissingInput").has_value();
  // An idle device whose facts changed is made anew; one in use keeps the shape it started with.
  if (auto found = io_devices_.find(device); found != io_devices_.end()) {
    if (found->second->shape() == shape || found->second->HasProcs()) {
      found->second->Claim();
      return found->second;
    }
  }
  auto endpoint =
      std::make_unique<LiveEndpoint>(session_, facts->uid, ServerFormatOf(facts->input),
                                     ServerFormatOf(facts->output), facts->buffer_frames);
  IoPacerFactory pacers = endpoint->Pacers();
  auto io = std::make_shared<IoDevice>(device, shape, std::move(endpoint), std::move(pacers));
  io_devices_[device] = io;
  io->Claim();
  return io;
}

std::shared_ptr<IoDevice> LiveMachine::ExistingIoDevice(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  auto found = io_devices_.find(device);
  return found != io_devices_.end() ? found->second : nullptr;
}

OSStatus LiveMachine::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                     void* client_data, AudioDeviceIOProcID* out_id) {
  if (ProviderOf(device)) return kAudioHardwareUnsupportedOperationError;
  if (auto fault = faults_.Check("ioProcCreate")) return *fault;
  OSStatus status = kAudioHardwareNoError;
  std::shared_ptr<IoDevice> io = IoDeviceFor(device, &status);
  if (!io) return status;
  status = io->CreateProc(proc, client_data, out_id);
  io->Unclaim();
  return status;
}

OSStatus LiveMachine::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  if (auto fault = faults_.Check("ioProcDestroy")) return *fault;
  return io->DestroyProc(id);
}

OSStatus LiveMachine::StartDevice(AudioObjectID device, AudioDeviceIOProcID id) {
  if (ProviderOf(device)) return kAudioHardwareUnsupportedOperationError;
  if (auto fault = faults_.Check("ioProcStart")) return *fault;
  OSStatus status = kAudioHardwareNoError;
  std::shared_ptr<IoDevice> io = IoDeviceFor(device, &status);
  if (!io) return status;
  status = io->Start(id);
  io->Unclaim();
  return status;
}

OSStatus LiveMachine::StopDevice(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  if (auto fault = faults_.Check("ioProcStop")) return *fault;
  return io->Stop(id);
}

}  // namespace kestrune::platform
