// The one interface between the platform calls and what answers them: the simulated machine
// and the live machine (bound to a sound server) implement it.
// Arguments arrive already checked for null pointers by the C entry points.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/engine_port.h"
#include "machine/machine_types.h"

namespace kestrune::platform {

class Machine {
 public:
  virtual ~Machine() = default;

  // Property calls on any object.
  virtual Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus IsPropertySettable(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      Boolean* out_settable) = 0;
  virtual OSStatus GetPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier,
                                       UInt32* out_size) = 0;
  virtual OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                   void* out_data) = 0;
  virtual OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifier_size, const void* qualifier, UInt32 size,
                                   const void* data) = 0;
  virtual OSStatus AddPropertyListener(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       AudioObjectPropertyListenerProc proc, void* client_data) = 0;
  virtual OSStatus RemovePropertyListener(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc proc,
                                          void* client_data) = 0;

  // Process taps and aggregate devices.
  virtual OSStatus CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) = 0;
  virtual OSStatus DestroyProcessTap(AudioObjectID tap) = 0;
  virtual OSStatus CreateAggregateDevice(CFDictionaryRef description,
                                         AudioObjectID* out_device) = 0;
  virtual OSStatus DestroyAggregateDevice(AudioObjectID device) = 0;

  // IO.
  virtual OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                  AudioDeviceIOProcID* out_id) = 0;
  virtual OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus StartDevice(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus StopDevice(AudioObjectID device, AudioDeviceIOProcID id) = 0;

  // For the audio engine. A device it may bind or play to: none for an unknown id, a hosted or
  // aggregate device, or a malformed world.
  virtual std::optional<EngineDevice> EngineDeviceOf(AudioObjectID device) = 0;
  // The world's default device of one direction (0: none).
  virtual AudioObjectID DefaultDevice(bool input) = 0;
  virtual VoiceModelSpec VoiceModel() = 0;
  // An engine run's IO and microphone: `render` (called with `context`) renders the output of
  // `output_device` once started, and the microphone hears `input_device` (0: nothing) as an engine
  // playing to `output` does. Null with `*out_status` set when the output IO cannot be made.
  virtual std::unique_ptr<EnginePort> OpenEnginePort(AudioObjectID output_device,
                                                     const EngineDevice& output,
                                                     AudioObjectID input_device,
                                                     EngineRenderProc render, void* context,
                                                     OSStatus* out_status) = 0;
};

// The machine behind every platform call: the one the world file asks for, made by the factory
// (config/machine_factory.h) at first use.
Machine& TheMachine();

namespace testing {
// Switches to the world file at `path` ("" = built-in world) and loads it at once, firing the
// listeners its differences from the current world concern.
void UseWorldFile(const std::string& path);
// Runs one pass of the change watcher at once (re-reads the file, checks processes).
void CheckWorldNow();
// Waits until every queued listener call has been delivered.
void FlushNotifications();
}  // namespace testing

}  // namespace kestrune::platform
