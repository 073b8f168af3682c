// The simulated machine: audio devices, processes, taps and aggregate devices described by the
// world file, with hosted objects joined in through the provider seam.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "cf/tap_description_object.h"
#include "config/fault_switches.h"
#include "config/machine_factory.h"
#include "io/io_device.h"
#include "machine/object_provider.h"

namespace kestrune::platform {

class SimulatedMachine final : public WorldMachine {
 public:
  // Answers as not running until the watcher applies a world.
  explicit SimulatedMachine(const FaultSwitches& faults);
  ~SimulatedMachine() override;

  void ApplyWorld(std::shared_ptr<const World> world) override;
  void LoseWorld() override;
  void RecheckWorld() override;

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
  // An engine port's output IO: an IOProc that no IOProc fault switch concerns.
  OSStatus CreateEngineIo(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                          AudioDeviceIOProcID* out_id);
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
    std::shared_ptr<const World> world;  // null while the world file is malformed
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
  std::shared_ptr<const IoSnapshot> CurrentIoSnapshot() const;

 private:
  // What an object id stands for.
  struct ObjectRef {
    enum class Kind {
      kDevice,
      kStream,
      kProcess,
      kFillerDevice,
      kFillerProcess,
      kTap,
      kAggregate,
      kAggregateStream
    };
    Kind kind = Kind::kDevice;
    std::string uid;          // device and stream: the device UID
    bool input = false;       // stream: its direction
    pid_t pid = 0;            // process
    AudioObjectID owner = 0;  // aggregate stream: its aggregate device

    static ObjectRef Of(Kind kind, std::string uid = {}, bool input = false) {
      ObjectRef ref;
      ref.kind = kind;
      ref.uid = std::move(uid);
      ref.input = input;
      return ref;
    }
  };
  struct Tap {
    std::vector<AudioObjectID> processes;
    bool exclusive = false;
    std::string device_uid;  // "" = every output device
    std::string name;
    std::string uuid;
    bool is_private = false;
    long mute = 0;
    bool mono = false;
    bool mixdown = true;
    TapDescriptionObject* description = nullptr;  // retained
  };
  struct Aggregate {
    std::string uid;
    std::string name;
    bool is_private = false;
    AudioObjectID tap = 0;  // 0: no tap (no input)
    AudioObjectID stream = 0;
  };
  // Published state whose change fires listeners.
  struct Published {
    AudioObjectID default_input = 0;
    AudioObjectID default_output = 0;
    std::vector<AudioObjectID> devices;
    std::vector<AudioObjectID> processes;
    std::map<std::string, DeviceSpec> device_specs;
  };
  // A property's value as the machine computes it.
  struct Answer {
    OSStatus status = kAudioHardwareNoError;
    std::vector<unsigned char> bytes;  // a fixed-size value, or a list of `unit`-sized items
    UInt32 unit = 0;                   // 0: fixed size
    bool is_string = false;            // value is a new CFStringRef of `text`
    std::string text;
    CFTypeRef object = nullptr;  // value is this object, retained for the caller
  };
  // kExists: whether the property exists, asked for a set or IsPropertySettable, which a "has"
  // fault (made for AudioObjectHasProperty alone) does not concern.
  enum class Purpose { kHas, kExists, kSize, kData };

  // The world's objects (simulated_machine.cpp).
  void Republish();
  // Fires the listeners of what differs between two published states.
  void FireChanges(const Published& before, const Published& after,
                   const std::map<std::string, AudioObjectID>& ids);
  Published PublishedStateLocked();
  AudioObjectID DeviceIdLocked(const std::string& uid);
  AudioObjectID StreamIdLocked(const std::string& uid, bool input);
  AudioObjectID ProcessIdLocked(pid_t pid);
  std::vector<AudioObjectID> DeviceListLocked(const std::vector<HostedDevice>& hosted);
  std::vector<AudioObjectID> ProcessListLocked();
  std::optional<ObjectRef> ResolveLocked(AudioObjectID object);
  AudioObjectID FindDeviceByUidLocked(const std::string& uid,
                                      const std::vector<HostedDevice>& hosted);

  // Properties (machine_properties.cpp).
  Answer Lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                UInt32 qualifier_size, const void* qualifier, Purpose purpose);
  Answer LookupLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      UInt32 qualifier_size, const void* qualifier, Purpose purpose,
                      const std::vector<HostedDevice>& hosted);
  Answer SystemProperty(const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                        const void* qualifier, Purpose purpose,
                        const std::vector<HostedDevice>& hosted);
  Answer DeviceProperty(AudioObjectID object, const ObjectRef& ref,
                        const AudioObjectPropertyAddress& address);
  Answer StreamProperty(AudioObjectID object, const ObjectRef& ref,
                        const AudioObjectPropertyAddress& address);
  Answer ProcessProperty(AudioObjectID object, const ObjectRef& ref,
                         const AudioObjectPropertyAddress& address);
  Answer TapProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
  Answer AggregateProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
  std::optional<OSStatus> PropertyFaultLocked(AudioObjectID object, const ObjectRef* ref,
                                              const AudioObjectPropertyAddress& address,
                                              Purpose purpose, bool set);
  // Makes the audio threads' snapshot anew from the world, the process list and the taps.
  void RebuildIoSnapshotLocked();
  // Whether a world process is in the process list as of the watcher's latest pass.
  bool ProcessListedLocked(pid_t pid);
  // Whether a tap takes a process's audio (by its device and its process list).
  bool TapTakesLocked(const Tap& tap, const ProcessSpec& process);
  // The output device a tap listens to (its own or the default output); null when gone.
  const DeviceSpec* TappedDeviceLocked(const Tap& tap);
  std::optional<StreamSpec> TapFormatLocked(const Tap& tap);
  // Frames per IO cycle of an aggregate around `tap`: those of the tapped device.
  UInt32 TapBufferFramesLocked(const Tap& tap);

  // IO (machine_io.cpp).
  // The device's IO, made or rebuilt as needed; it comes with a claim (IoDevice::Claim) that the
  // caller releases once its IOProc call is made.
  std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status);
  // The device's IO if any IOProc call made it; null otherwise.
  std::shared_ptr<IoDevice> ExistingIoDevice(AudioObjectID device);

  const FaultSwitches& faults_;
  std::mutex mutex_;
  std::shared_ptr<const World> world_;      // null while the world file is malformed
  std::atomic<uint64_t> world_version_{0};  // counts the worlds applied (and lost)
  std::map<std::string, AudioObjectID> device_ids_;
  std::map<std::string, AudioObjectID> stream_ids_;  // "<uid>\n<in|out>"
  std::map<pid_t, AudioObjectID> process_ids_;
  std::vector<AudioObjectID> filler_devices_;
  std::vector<AudioObjectID> filler_processes_;
  std::map<AudioObjectID, ObjectRef> objects_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io_devices_;
  // How many calls each property fault of `world` has matched (for faults that hit from the
  // n-th call on); counted afresh for every loaded world.
  struct FaultCalls {
    std::shared_ptr<const World> world;
    std::vector<uint64_t> counts;
  } fault_calls_;
  Published published_;
  // The audio threads' snapshot; its own lock is a leaf held only to copy the pointer.
  mutable std::mutex io_snapshot_mutex_;
  std::shared_ptr<const IoSnapshot> io_snapshot_ = std::make_shared<IoSnapshot>();
};

}  // namespace kestrune::platform
