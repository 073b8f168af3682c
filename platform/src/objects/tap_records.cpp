#include "objects/tap_records.h"

namespace kestrune::platform {

const DeviceFacts* TappedDevice(const TapRecord& tap, const MachineFacts& facts) {
  return facts.FindDevice(tap.device_uid.empty() ? facts.default_output : tap.device_uid);
}

std::optional<StreamFormat> TapFormat(const TapRecord& tap, const MachineFacts& facts) {
  const DeviceFacts* device = TappedDevice(tap, facts);
  if (device == nullptr || !device->output) return std::nullopt;
  if (device->tap_format) return device->tap_format;
  StreamFormat format = *device->output;
  format.sample = SampleFormat::kFloat32;  // taps deliver floats whatever the device uses
  if (tap.mono)
    format.channels = 1;
  else if (tap.device_uid.empty() && tap.mixdown)
    format.channels = 2;
  return format;
}

UInt32 TapBufferFrames(const TapRecord& tap, const MachineFacts& facts) {
  const DeviceFacts* device = TappedDevice(tap, facts);
  return device != nullptr ? device->buffer_frames : DeviceFacts{}.buffer_frames;
}

void UpdateTap(TapRecord& tap, TapDescriptionObject* description) {
  TapDescriptionSnapshot update = Snapshot(*description);
  tap.processes = std::move(update.processes);
  tap.exclusive = update.exclusive;
  tap.mute = update.mute;
  tap.is_private = update.is_private;
  tap.mono = update.mono;
  tap.mixdown = update.mixdown;
  CFRetain(description->native());
  CFRelease(tap.description->native());
  tap.description = description;
}

}  // namespace kestrune::platform
