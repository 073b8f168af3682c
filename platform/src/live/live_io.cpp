// IOProcs on the live machine's devices: each device's IO is an IoDevice whose endpoint records
// from or plays to the server's device, paced by the stream's buffers; an aggregate device's
// input is its tap's mix, paced by the mixed cycles.
#include "live/live_endpoint.h"
#include "live/live_machine.h"
#include "live/live_tap_endpoint.h"

namespace kestrune::platform {
namespace {

// Finds or makes the IoDevice behind an object id, with the machine's lock held throughout.
// IoDeviceFor resolves the id and passes aggregates on to AggregateIoLocked; both describe the IO
// in an IoShape and give ClaimIoDeviceLocked a lambda that makes the endpoint and its IoDevice. A
// plain device gets a LiveEndpoint on the server's streams, an aggregate a LiveTapEndpoint on its
// tap's feed.
std::optional<live::StreamParams> ServerFormatOf(const std::optional<StreamFormat>& format) {
  if (!format) return std::nullopt;
  return live::StreamParams{static_cast<uint32_t>(format->rate), format->channels};
}

}  // namespace

std::shared_ptr<IoDevice> LiveMachine::IoDeviceFor(AudioObjectID device, OSStatus* status) {
  LockGuard lock(mutex_);
  *status = kAudioHardwareNoError;
  if (!world_ || !session_) {
    *status = kAudioHardwareNotRunningError;
    return nullptr;
  }
  std::optional<ObjectRef> ref = model_.ResolveLocked(device);
  if (ref && ref->kind == ObjectRef::Kind::kAggregate) return AggregateIoLocked(device, status);
  const DeviceFacts* facts = nullptr;
  if (ref && ref->kind == ObjectRef::Kind::kDevice)
    facts = model_.FactsLocked()->FindDevice(ref->uid);
  // An id that resolves to something other than a device gives the bad device error, one that
  // doesn't resolve the bad object error.
  if (facts == nullptr) {
    *status = ref ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
    return nullptr;
  }
  IoShape shape;
  shape.input = facts->input;
  shape.output = facts->output;
  // The output's rate wins: with output at 48000 and input at 44100 the shape says 48000, while
  // the record stream is still asked for at 44100. Without an output, the input must be set.
  shape.rate = facts->output ? facts->output->rate : facts->input->rate;
  shape.buffer_frames = facts->buffer_frames;
  shape.missing_input = faults_.Check("ioMissingInput").has_value();
  // The lambda captures locals by reference, so it must run before this method returns.
  return ClaimIoDeviceLocked(device, shape, [&]() REQUIRES(mutex_) {
    auto endpoint = std::make_unique<LiveEndpoint>(
        session_, live::NamesOf(session_->CurrentSnapshot(), facts->uid),
        ServerFormatOf(facts->input), ServerFormatOf(facts->output), facts->buffer_frames);
    // Taken before the call below, since the endpoint pointer is null once moved from.
    IoPacerFactory pacers = endpoint->Pacers();
    return std::make_shared<IoDevice>(device, shape, std::move(endpoint), std::move(pacers));
  });
}

std::shared_ptr<IoDevice> LiveMachine::AggregateIoLocked(AudioObjectID device, OSStatus* status) {
  const AggregateRecord& aggregate = model_.aggregates()[device];
  auto tap = model_.taps().find(aggregate.tap);
  auto feed = tap_feeds_.find(aggregate.tap);
  std::optional<StreamFormat> format;
  if (tap != model_.taps().end()) format = model_.TapFormatOf(tap->second);
  // A set format also means the tap was found, so tap->second can be used below without another
  // check.
  if (!format || feed == tap_feeds_.end()) {
    *status = kAudioHardwareBadDeviceError;  // no tap, or its device is gone
    return nullptr;
  }
  IoShape shape;
  shape.input = format;
  shape.rate = format->rate;
  shape.buffer_frames = model_.TapBufferFramesOf(tap->second);
  shape.missing_input = faults_.Check("ioMissingInput").has_value();
  return ClaimIoDeviceLocked(device, shape, [&]() REQUIRES(mutex_) {
    auto endpoint =
        std::make_unique<LiveTapEndpoint>(session_, feed->second, *ServerFormatOf(format));
    IoPacerFactory pacers = endpoint->Pacers();
    return std::make_shared<IoDevice>(device, shape, std::move(endpoint), std::move(pacers));
  });
}

}  // namespace kestrune::platform
