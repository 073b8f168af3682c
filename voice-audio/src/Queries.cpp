/*
 * Answers the two one-shot queries by gathering all values first and emitting a single object
 * last, so a Failure on the way leaves no partial output.
 */
#include "Queries.h"

#include <kestrune_platform/process_info.h>

#include <nlohmann/json.hpp>

#include "CfText.h"
#include "Devices.h"
#include "Emit.h"

using nlohmann::json;

bool OutputSupported(AudioObjectID start_output) {
  return start_output != 0 && !IsVirtualDevice(start_output);
}

void RunCapabilities(bool microphone_authorized, AudioObjectID start_output) {
  const auto version = kestrune::platform::ProcessInfo::CurrentOperatingSystemVersion();
  // An unknown system version counts as no support for adaptive ducking.
  json capabilities = {
      {"streamVersion", 2},
      {"duplexPlayback", true},
      {"mediaPlayback", true},
      {"microphoneAuthorized", microphone_authorized},
      {"outputSupported", OutputSupported(start_output)},
      {"virtualMicExternalReader", VirtualMicHasExternalReader()},
      {"adaptiveDuckingSupported", version.has_value() && version->majorVersion >= 14},
  };
  Emit(capabilities, false);
}

void RunInputListing() {
  const std::vector<AudioObjectID> devices = DeviceList();
  const AudioObjectID default_input = DefaultInputDevice();
  json inputs = json::array();
  for (AudioObjectID device : devices) {
    // The order matters: a zero slot must not reach IsVirtualDevice, which throws when its read
    // fails. Such a failure on one device ends the whole listing.
    if (device == 0 || IsVirtualDevice(device) || !HasInputStreams(device)) continue;
    // StringProperty hands over ownership, so both references are held by owners before the entry
    // is built.
    const OwnedString uid(StringProperty(device, kAudioDevicePropertyDeviceUID));
    const OwnedString name(StringProperty(device, kAudioObjectPropertyName));
    inputs.push_back({{"uid", Utf8(uid.get())},
                      {"name", Utf8(name.get())},
                      {"default", device == default_input}});
  }
  Emit({{"inputs", inputs}}, false);
}
