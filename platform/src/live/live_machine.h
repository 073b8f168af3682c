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
#include "objects/model_machine.h"

namespace kestrune::platform {

namespace live {
class Session;
}
class LiveTapFeed;

class LiveMachine final : public ModelMachine {
 public:
  // Answers as not running until the watcher applies a world whose server it reaches.
  explicit LiveMachine(const FaultSwitches& faults);
  ~LiveMachine() override;

  void ApplyWorld(std::shared_ptr<const World> world) override;
  void LoseWorld() override;
  void RecheckWorld() override;
  std::optional<std::vector<ApplicationSpec>> RunningApplications() override;

  // Taps and aggregate devices (live_taps.cpp): a tap mixes the monitors of the playback streams
  // it takes; a muting tap holds them on a sink of its own while it exists.
  OSStatus CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) override;
  OSStatus DestroyProcessTap(AudioObjectID tap) override;

  std::optional<EngineDevice> EngineDeviceOf(AudioObjectID device) override;
  AudioObjectID DefaultDevice(bool input) override;
  VoiceModelSpec VoiceModel() override;
  std::unique_ptr<EnginePort> OpenEnginePort(AudioObjectID output_device,
                                             const EngineDevice& output, AudioObjectID input_device,
                                             EngineRenderProc render, void* context,
                                             OSStatus* out_status) override;

 private:
  // Connects to the world's server (a few seconds at most); null with a reported problem, also for
  // a server it cannot stand on (live/server_program.h).
  std::shared_ptr<live::Session> Connect(const World& world);
  // The server's facts changed: the model takes them and the listeners they concern fire.
  void ServerChanged(const live::Session* from);
  // The server went away: one line, and the machine answers as not running from then on.
  void ServerGone(const live::Session* from, const std::string& reason);
  // What ServerGone does once its session is known to be the machine's (or was let go).
  void Lost(const std::string& reason);
  // Takes the current session's facts (with the world's padding) into the model.
  void TakeFactsLocked();
  // Publishes the model's state and fires the listeners of what changed.
  void Republish();
  // Stops answering: nothing is readable any more, and the listeners on it are told.
  void StopAnswering();
  // What a session leaves behind when it is let go: its devices' IO, its taps' feeds and the
  // session itself, ended in that order outside the lock.
  struct Detached {
    std::shared_ptr<live::Session> session;  // declared first: dropped last
    std::map<AudioObjectID, std::shared_ptr<LiveTapFeed>> feeds;
    std::map<AudioObjectID, std::shared_ptr<IoDevice>> io;
    void End();
  };
  Detached DetachLocked();

  // Hands each tap's feed what it takes as of the server's facts and the tap's description
  // (live_taps.cpp); outside the machine's lock.
  void FollowTaps();
  void PropertySet(AudioObjectID object) override;

  std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status) override;
  bool AnsweringLocked() const override { return world_ && session_; }
  // An aggregate device's IO: its tap's mix (live_io.cpp).
  std::shared_ptr<IoDevice> AggregateIoLocked(AudioObjectID device, OSStatus* status);

  std::shared_ptr<const World> world_;      // null while not answering
  std::shared_ptr<live::Session> session_;  // the world's server, while reached
  std::string problem_;                     // the last problem reported, not repeated
  // Each tap's feed, while its session is up.
  std::map<AudioObjectID, std::shared_ptr<LiveTapFeed>> tap_feeds_;
  // One FollowTaps (or tap teardown) at a time; taken before mutex_, never under it.
  std::mutex follow_mutex_;
};

}  // namespace kestrune::platform
