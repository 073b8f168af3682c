// Listener calls from published state: what a machine has published (defaults, device and process
// lists, each device's facts) is kept, and a change fires exactly the listeners it concerns.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <map>
#include <string>
#include <vector>

#include "objects/machine_facts.h"

namespace kestrune::platform {

struct PublishedState {
  AudioObjectID default_input = 0;
  AudioObjectID default_output = 0;
  std::vector<AudioObjectID> devices;  // the machine's own devices (and fillers)
  std::vector<AudioObjectID> processes;
  std::map<std::string, DeviceFacts> device_facts;  // by UID
};

// Queues the listener calls of what differs between two published states: the defaults, the
// device and process lists, and per device (by `device_ids`) its name, transport type, the
// streams and stream format of each direction, and its relayed custom properties.
void FireChanges(const PublishedState& before, const PublishedState& after,
                 const std::map<std::string, AudioObjectID>& device_ids);

}  // namespace kestrune::platform
