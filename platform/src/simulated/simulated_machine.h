// The simulated machine: audio devices, processes, taps and aggregate devices described by the
// world file, with hosted objects joined in through the provider seam.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "cf/tap_description_object.h"
#include "faults/fault_switches.h"
#include "io/io_device.h"
#include "kestrune_common/annotated_mutex.h"
#include "objects/model_machine.h"
#include "objects/object_model.h"
#include "objects/object_provider.h"
#include "simulated/simulated_world.h"

namespace kestrune::platform {

class SimulatedMachine final : public ModelMachine {
 public:
  // Answers as not running until the watcher applies a world.
  explicit SimulatedMachine(const FaultSwitches& faults);
  ~SimulatedMachine() override;

  // What the watcher tells of the world file (config/machine_factory.cpp).
  void ApplyWorld(std::shared_ptr<const SimulatedWorld> world);
  void LoseWorld();
  void RecheckWorld();

  std::unique_ptr<EnginePort> OpenEnginePort(AudioObjectID output_device,
                                             const EngineDevice& output, AudioObjectID input_device,
                                             EngineRenderProc render, void* context,
                                             OSStatus* out_status) override;
  // An engine port's output IO: an IOProc that no IOProc fault switch concerns.
  OSStatus StartEngineIo(AudioObjectID device, AudioDeviceIOProcID id);
  // Stops and removes it; once it returns the IOProc is not running (unless called from it).
  void EndEngineIo(AudioObjectID device, AudioDeviceIOProcID id);

  // A device's world entry: none for an unknown id, a hosted or aggregate device, or a
  // malformed world.
  std::optional<DeviceSpec> PhysicalDevice(AudioObjectID device);
  // Changes whenever a world is applied or lost: what was read from the world before may be
  // kept while it stays the same.
  uint64_t WorldVersion() const { return world_version_.load(); }

  // What the IO endpoints read on the audio threads, once per cycle: a snapshot made under the
  // machine's lock whenever what it holds may have changed, read without that lock.
  struct IoSnapshot {
    using Sources = std::vector<std::pair<pid_t, SignalSpec>>;
    std::shared_ptr<const SimulatedWorld> world;  // null while the world file is malformed
    // What the processes playing to an output device make it play, by device UID: every listed
    // process except those a muting tap holds back.
    std::map<std::string, Sources> audible;
    // The processes each tap currently mixes, by tap id.
    std::map<AudioObjectID, Sources> tapped;

    // The world entry of a device; null when there is none.
    const DeviceSpec* Device(const std::string& uid) const;
    const Sources& AudibleOn(const std::string& device_uid) const;
    const Sources& TappedBy(AudioObjectID tap) const;
  };
  std::shared_ptr<const IoSnapshot> CurrentIoSnapshot() const EXCLUDES(io_snapshot_mutex_);

 private:
  // The world's objects (simulated_machine.cpp).
  // The facts the object model answers from, as the world gives them.
  static std::shared_ptr<const MachineFacts> FactsOf(const SimulatedWorld& world);
  void RepublishedLocked() REQUIRES(mutex_) override { RebuildIoSnapshotLocked(); }
  void TapsChangedLocked() REQUIRES(mutex_) override { RebuildIoSnapshotLocked(); }

  // Makes the audio threads' snapshot anew from the world, the process list and the taps.
  void RebuildIoSnapshotLocked() REQUIRES(mutex_) EXCLUDES(io_snapshot_mutex_);
  // Whether a world process is in the process list as of the watcher's latest pass.
  bool ProcessListedLocked(pid_t pid) REQUIRES(mutex_);
  // Whether a tap takes a process's audio (by its device and its process list).
  bool TapTakesLocked(const TapRecord& tap, const ProcessSpec& process) REQUIRES(mutex_);

  // IO (machine_io.cpp).
  std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status) override;
  bool AnsweringLocked() const override REQUIRES(mutex_) { return world_ != nullptr; }
  const MachineSettings* SettingsLocked() const override REQUIRES(mutex_) { return world_.get(); }

  std::shared_ptr<const SimulatedWorld> world_ GUARDED_BY(mutex_);  // null while malformed
  std::atomic<uint64_t> world_version_{0};  // counts the worlds applied (and lost)
  // The audio threads' snapshot; its own lock is a leaf held only to copy the pointer.
  mutable Mutex io_snapshot_mutex_ ACQUIRED_AFTER(mutex_);
  std::shared_ptr<const IoSnapshot> io_snapshot_ GUARDED_BY(io_snapshot_mutex_) =
      std::make_shared<IoSnapshot>();
};

}  // namespace kestrune::platform
