// The live machine: the platform's machine interface on a sound server (PulseAudio protocol).
// Its devices, defaults, playing processes and running applications are the server's facts,
// handed to the object model; its IOProcs run on record and playback streams of the server.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/fault_switches.h"
#include "config/machine_factory.h"
#include "io/io_device.h"
#include "objects/object_model.h"

namespace kestrune::platform {

namespace live {
class Session;
}

class LiveMachine final : public WorldMachine {
 public:
  // Answers as not running until the watcher applies a world whose server it reaches.
  explicit LiveMachine(const FaultSwitches& faults);
  ~LiveMachine() override;

  void ApplyWorld(std::shared_ptr<const World> world) override;
  void LoseWorld() override;
  void RecheckWorld() override;
  std::optional<std::vector<ApplicationSpec>> RunningApplications() override;

  Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Boolean* out_settable) override;
  OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32 qualifier_size, const void* qualifier,
                               UInt32* out_size) override;
  OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                           void* out_data) override;
  OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32 size,
                           const void* data) override;
  OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* client_data) override;
  OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* client_data) override;

  // Not on this machine yet: answered kAudioHardwareUnsupportedOperationError.
  OSStatus CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) override;
  OSStatus DestroyProcessTap(AudioObjectID tap) override;
  OSStatus CreateAggregateDevice(CFDictionaryRef description, AudioObjectID* out_device) override;
  OSStatus DestroyAggregateDevice(AudioObjectID device) override;

  OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                          AudioDeviceIOProcID* out_id) override;
  OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus StartDevice(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus StopDevice(AudioObjectID device, AudioDeviceIOProcID id) override;

  std::optional<EngineDevice> EngineDeviceOf(AudioObjectID device) override;
  AudioObjectID DefaultDevice(bool input) override;
  VoiceModelSpec VoiceModel() override;
  std::unique_ptr<EnginePort> OpenEnginePort(AudioObjectID output_device,
                                             const EngineDevice& output, AudioObjectID input_device,
                                             EngineRenderProc render, void* context,
                                             OSStatus* out_status) override;

 private:
  // Connects to the world's server (a few seconds at most); null with a reported problem.
  std::shared_ptr<live::Session> Connect(const std::string& server);
  // The server's facts changed: the model takes them and the listeners they concern fire.
  void ServerChanged(const live::Session* from);
  // The server went away: one line, and the machine answers as not running from then on.
  void ServerGone(const live::Session* from, const std::string& reason);
  // Takes the current session's facts (with the world's padding) into the model.
  void TakeFactsLocked();
  // Publishes the model's state and fires the listeners of what changed.
  void Republish();
  // Stops answering: nothing is readable any more, and the listeners on it are told.
  void StopAnswering();
  // Ends every device's IO and hands back the session, for the caller to drop outside the lock.
  std::shared_ptr<live::Session> DetachLocked(
      std::map<AudioObjectID, std::shared_ptr<IoDevice>>& io);

  std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status);
  std::shared_ptr<IoDevice> ExistingIoDevice(AudioObjectID device);

  const FaultSwitches& faults_;
  std::mutex mutex_;
  std::shared_ptr<const World> world_;      // null while not answering
  std::shared_ptr<live::Session> session_;  // the world's server, while reached
  std::string problem_;                     // the last problem reported, not repeated
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io_devices_;
  ObjectModel model_;
  PublishedState published_;
};

}  // namespace kestrune::platform
