// The plain facts a machine supplies about what it has: devices with their streams and formats,
// the default devices, and the processes that play audio. The object model (objects/) turns them
// into audio objects, ids, property answers and listener calls, so a machine writes no property
// code of its own: it fills these in and hands them over whenever they may have changed.
// No world-file or sound-server type appears here.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/stream_format.h"

namespace kestrune::platform {

// An audio device: it has an input stream, an output stream, or both.
struct DeviceFacts {
  std::string uid;   // unique among the machine's devices; never "system"
  std::string name;  // what kAudioObjectPropertyName answers
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;  // a kAudioDeviceTransportType... code
  std::optional<StreamFormat> input;
  std::optional<StreamFormat> output;
  UInt32 buffer_frames = 480;  // frames per IO cycle
  // The format of taps on this output device, taken as is; none: the output's channels and rate
  // as 32-bit float.
  std::optional<StreamFormat> tap_format;
  // Custom 32-bit properties of the device, by selector, answered in every scope and not
  // settable: what the program publishing the device relays of its driver's own. A change is
  // announced in the input scope, as a driver announces its custom input properties.
  std::map<AudioObjectPropertySelector, UInt32> relayed;
  bool operator==(const DeviceFacts& other) const = default;
};

// A process that plays (or records) audio: an audio process object.
struct ProcessFacts {
  pid_t pid = 0;
  std::string bundle_id;      // "" when unknown
  std::string output_device;  // UID of the device it plays to; "" = the default output device
  bool running_output = true;
  bool running_input = false;
  // Listed only while a process with this id exists, checked at each call that lists or finds
  // process objects. A machine whose facts already drop ended processes leaves it false.
  bool listed_while_alive = false;
  bool operator==(const ProcessFacts& other) const = default;
};

struct MachineFacts {
  // The system object's name, and the manufacturer every device reports.
  std::string name;
  std::vector<DeviceFacts> devices;  // in the order the device list gives them
  std::string default_input;         // a device UID; "" = none
  std::string default_output;        // a device UID; "" = none
  std::vector<ProcessFacts> processes;
  // Pad the device list / the process object list with filler objects up to this many entries
  // (0 = no padding), to reach the size limits of those lists.
  UInt32 device_list_length = 0;
  UInt32 process_list_length = 0;

  // The device with this UID; null when there is none.
  const DeviceFacts* FindDevice(const std::string& uid) const {
    for (const DeviceFacts& device : devices)
      if (device.uid == uid) return &device;
    return nullptr;
  }
  const ProcessFacts* FindProcess(pid_t pid) const {
    for (const ProcessFacts& process : processes)
      if (process.pid == pid) return &process;
    return nullptr;
  }
};

}  // namespace kestrune::platform
