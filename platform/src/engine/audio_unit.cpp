// AudioUnitSetProperty for the engine's input and output units: binding a device.
#include <AudioToolbox/AudioUnit.h>

#include "engine/node_core.h"
#include "faults/fault_switches.h"
#include "machine/machine.h"

using kestrune::platform::engine::NodeCore;

// Stores a device id on the node behind a unit handle, refusing a wrong property, scope, element
// or size with a separate status for each. A device that is unknown, or lacks the direction the
// node needs, is refused too, and the earlier binding stays. EngineCore::Start reads the stored id
// when it builds a run, so binding during a run takes effect only at the next successful start.
extern "C" OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                         AudioUnitScope inScope, AudioUnitElement inElement,
                                         const void* inData, UInt32 inDataSize) {
  if (inUnit == nullptr || inUnit->node == nullptr) return kAudio_ParamError;
  NodeCore& node = *inUnit->node;
  if (inID != kAudioOutputUnitProperty_CurrentDevice) return kAudioUnitErr_InvalidProperty;
  if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
  const bool input = node.kind == NodeCore::Kind::kInput;
  // The input unit is addressed through element 1 and the output unit through element 0, so the
  // two cannot be mixed up.
  if (inElement != (input ? 1u : 0u)) return kAudioUnitErr_InvalidElement;
  if (inData == nullptr || inDataSize != sizeof(AudioDeviceID))
    return kAudioUnitErr_InvalidPropertyValue;
  auto& machine = kestrune::platform::TheMachine();
  if (auto fault = kestrune::platform::CallFault(input ? "inputBinding" : "outputBinding"))
    return *fault;
  const AudioDeviceID device = *static_cast<const AudioDeviceID*>(inData);
  std::optional<kestrune::platform::EngineDevice> spec = machine.EngineDeviceOf(device);
  if (!spec || !(input ? spec->has_input : spec->has_output)) return kAudioHardwareBadDeviceError;
  node.bound_device = device;
  return noErr;
}
