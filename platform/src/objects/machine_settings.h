// What every machine takes from its world besides its own description: the faults on the object
// model's properties, the lists' padding and the engine's voice model.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <vector>

#include "machine/machine_types.h"
#include "objects/property_fault.h"

namespace kestrune::platform {

struct MachineSettings {
  std::vector<PropertyFault> property_faults;
  UInt32 device_list_length = 0;   // pads the device list to this many devices (0 = no padding)
  UInt32 process_list_length = 0;  // pads the process object list likewise
  VoiceModelSpec voice_model;
};

}  // namespace kestrune::platform
