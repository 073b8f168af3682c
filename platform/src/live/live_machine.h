// The live machine: the platform's machine interface on a sound server (PulseAudio protocol).
// Its devices, defaults, playing processes and running applications are the server's facts,
// handed to the object model; its IOProcs run on record and playback streams of the server.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "faults/fault_switches.h"
#include "io/io_device.h"
#include "kestrune_common/annotated_mutex.h"
#include "live/live_world.h"
#include "machine/world_settings.h"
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

  // What the watcher tells of the world file (config/machine_factory.cpp). A world on the server
  // already connected applies at once; one on another server waits for Settle to connect, outside
  // the watcher's reload lock.
  void ApplyWorld(std::shared_ptr<const LiveWorld> world);
  void LoseWorld();
  void RecheckWorld();
  // Connects to the server of the world applied last, if it waits for that; a world applied
  // meanwhile supersedes it (the session made for the older one is let go).
  void Settle();
  // The server's clients, with a regular activation policy.
  std::optional<std::vector<ApplicationSpec>> RunningApplications();

  // Under the lock: keeps a new tap's feed, unless `session` was let go meanwhile.
  OSStatus KeepTapFeedLocked(AudioObjectID tap, const std::shared_ptr<live::Session>& session,
                             std::shared_ptr<LiveTapFeed> feed) REQUIRES(mutex_);

  std::unique_ptr<EnginePort> OpenEnginePort(AudioObjectID output_device,
                                             const EngineDevice& output, AudioObjectID input_device,
                                             EngineRenderProc render, void* context,
                                             OSStatus* out_status) override;

 private:
  // Connects to the world's server (a few seconds at most); null with a reported problem, also for
  // a server it cannot stand on (kestrune_pulse/server_program.h). The problem is not reported
  // when the world of `generation` has been superseded meanwhile.
  std::shared_ptr<live::Session> Connect(const LiveWorld& world, uint64_t generation);
  // The server's facts changed: the model takes them and the listeners they concern fire.
  void ServerChanged(const live::Session* from);
  // The server went away: one line, and the machine answers as not running from then on.
  void ServerGone(const live::Session* from, const std::string& reason);
  // What ServerGone does once its session is known to be the machine's (or was let go).
  void Lost(const std::string& reason);
  // Takes the current session's facts (with the world's padding) into the model.
  void TakeFactsLocked() REQUIRES(mutex_);
  // Stops answering: nothing is readable any more, and the listeners on it are told. With
  // `generation`: only while that is still the latest world's.
  void StopAnswering(std::optional<uint64_t> generation = std::nullopt);
  // Answers `world` from now on, on `session` (null: the session up), and tells the listeners;
  // with `generation`: only while that is still the latest world's (else `session` is let go).
  void Answer(std::shared_ptr<const LiveWorld> world, std::shared_ptr<live::Session> session,
              std::optional<uint64_t> generation);
  // What a session leaves behind when it is let go: its devices' IO, its taps' feeds and the
  // session itself, ended in that order outside the lock.
  struct Detached {
    std::shared_ptr<live::Session> session;  // declared first: dropped last
    std::map<AudioObjectID, std::shared_ptr<LiveTapFeed>> feeds;
    std::map<AudioObjectID, std::shared_ptr<IoDevice>> io;
    void End();
  };
  Detached DetachLocked() REQUIRES(mutex_);

  // Hands each tap's feed what it takes as of the server's facts and the tap's description
  // (live_taps.cpp); outside the machine's lock.
  void FollowTaps() EXCLUDES(mutex_);
  void PropertySet(AudioObjectID object) override;
  // Taps (live_taps.cpp): a tap mixes the monitors of the playback streams it takes; a muting
  // tap holds them on a sink of its own while it exists.
  std::unique_ptr<TapFeedMaking> TapFeedLocked(const TapDescriptionSnapshot& given,
                                               const DeviceFacts* tapped) REQUIRES(mutex_) override;
  std::function<void()> DropTapFeedLocked(AudioObjectID tap) REQUIRES(mutex_) override;
  void TapMade(AudioObjectID tap) override;

  std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status) override;
  bool AnsweringLocked() const override REQUIRES(mutex_) { return world_ && session_; }
  const MachineSettings* SettingsLocked() const override REQUIRES(mutex_) { return world_.get(); }
  // An aggregate device's IO: its tap's mix (live_io.cpp).
  std::shared_ptr<IoDevice> AggregateIoLocked(AudioObjectID device, OSStatus* status)
      REQUIRES(mutex_);

  std::shared_ptr<const LiveWorld> world_ GUARDED_BY(mutex_);  // null while not answering
  // The world's server, while reached.
  std::shared_ptr<live::Session> session_ GUARDED_BY(mutex_);
  std::string problem_ GUARDED_BY(mutex_);  // the last problem reported, not repeated
  // Counts the worlds applied and lost; the latest one's server, while it waits to be connected.
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<const LiveWorld> to_connect_ GUARDED_BY(mutex_);
  // Each tap's feed, while its session is up.
  std::map<AudioObjectID, std::shared_ptr<LiveTapFeed>> tap_feeds_ GUARDED_BY(mutex_);
  // One FollowTaps (or tap teardown) at a time; taken before mutex_, never under it.
  Mutex follow_mutex_ ACQUIRED_BEFORE(mutex_);
};

}  // namespace kestrune::platform
