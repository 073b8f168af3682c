// The simulated machine's world: applying what the watcher loads, object ids, and the listeners
// that world changes fire.
#include "machine/simulated_machine.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/private_files.h"
#include "machine/hosted_objects.h"
#include "machine/line_text.h"
#include "machine/listeners.h"
#include "machine/process_alive.h"
#include "machine/signal_source.h"

namespace kestrune::platform {
namespace {

void FireSystem(AudioObjectPropertySelector selector) {
  TheListeners().Fire(kAudioObjectSystemObject,
                      {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

void FireObject(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope) {
  TheListeners().Fire(object, {selector, scope, kAudioObjectPropertyElementMain});
}

}  // namespace

SimulatedMachine::SimulatedMachine(const FaultSwitches& faults) : faults_(faults) {}

// Takes the IO devices out of the map under the lock but shuts them down after releasing it, so no
// Shutdown runs with mutex_ held. The CFRelease gives back the reference each tap holds on its
// description.
SimulatedMachine::~SimulatedMachine() {
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io;
  {
    std::lock_guard lock(mutex_);
    io.swap(io_devices_);
    for (auto& [id, tap] : taps_) CFRelease(tap.description);
    taps_.clear();
  }
  for (auto& [id, device] : io) device->Shutdown();
}

void SimulatedMachine::ApplyWorld(std::shared_ptr<const World> world) {
  {
    std::lock_guard lock(mutex_);
    world_ = std::move(world);
    world_version_.fetch_add(1);
    RebuildIoSnapshotLocked();
  }
  // Republish locks mutex_ itself, and a std::mutex cannot be locked twice by one thread, so the
  // scope above has to close first.
  Republish();
}

// The id maps are left alone here, so a device or process that returns with a later world gets its
// former id back.
void SimulatedMachine::LoseWorld() {
  bool was_running = false;
  Published before;
  std::map<std::string, AudioObjectID> ids;
  {
    std::lock_guard lock(mutex_);
    was_running = world_ != nullptr;
    world_.reset();
    world_version_.fetch_add(1);
    // Nothing is readable any more: everything published has changed, and the listeners on it
    // are told, so a program watching the machine notices.
    before = published_;
    // Emptying the published state makes the next applied world compare against nothing, so its
    // devices and defaults are announced again.
    published_ = Published{};
    ids = device_ids_;
    RebuildIoSnapshotLocked();
  }
  // A second loss in a row fires nothing. With `after` empty only system properties can fire:
  // going from default output 40 and devices {40} to 0 and {} fires both default output selectors
  // and the device list, but no device's own listeners.
  if (was_running) FireChanges(before, Published{}, ids);
}

// Catches what changes while the world stays the same, such as a listed process that has exited;
// the world version is therefore not advanced.
void SimulatedMachine::RecheckWorld() {
  Republish();
}

SimulatedMachine::Published SimulatedMachine::PublishedStateLocked() {
  Published state;
  if (!world_) return published_;
  // An empty UID means no default and gives 0, without allotting an id for it.
  state.default_input = world_->default_input.empty() ? 0 : DeviceIdLocked(world_->default_input);
  state.default_output =
      world_->default_output.empty() ? 0 : DeviceIdLocked(world_->default_output);
  // The world's own devices (and fillers); aggregate and hosted devices announce themselves.
  for (AudioObjectID id : DeviceListLocked({}))
    if (!aggregates_.contains(id)) state.devices.push_back(id);
  state.processes = ProcessListLocked();
  for (const DeviceSpec& device : world_->devices) state.device_specs[device.uid] = device;
  return state;
}

// Compares and stores under the lock, then fires from copies after releasing it, so a listener may
// call back into the machine without deadlock. Without a world it leaves the emptied state from
// LoseWorld as it is.
void SimulatedMachine::Republish() {
  Published before;
  Published after;
  std::map<std::string, AudioObjectID> ids;
  {
    std::lock_guard lock(mutex_);
    if (!world_) return;
    before = published_;
    after = PublishedStateLocked();
    // Stored before the lock is released, so the next pass compares with this state and does not
    // report the same change again.
    published_ = after;
    ids = device_ids_;
    RebuildIoSnapshotLocked();
  }
  FireChanges(before, after, ids);
}

// Must be called without mutex_ held. The lists compare by order as well as content, so a mere
// reordering also fires.
void SimulatedMachine::FireChanges(const Published& before, const Published& after,
                                   const std::map<std::string, AudioObjectID>& ids) {
  // The world has a single default output, which stands for both the default and the system output
  // property.
  if (before.default_output != after.default_output) {
    FireSystem(kAudioHardwarePropertyDefaultOutputDevice);
    FireSystem(kAudioHardwarePropertyDefaultSystemOutputDevice);
  }
  if (before.default_input != after.default_input)
    FireSystem(kAudioHardwarePropertyDefaultInputDevice);
  if (before.devices != after.devices) FireSystem(kAudioHardwarePropertyDevices);
  if (before.processes != after.processes) FireSystem(kAudioHardwarePropertyProcessObjectList);
  for (const auto& [uid, spec] : after.device_specs) {
    auto old = before.device_specs.find(uid);
    // A device that has just appeared has no earlier entry and one that has gone is not in
    // `after`; both are told through the device list alone.
    if (old == before.device_specs.end() || old->second == spec) continue;
    // `at` finds every UID here, because building `after` allotted an id to each world device
    // before `ids` was copied.
    AudioObjectID id = ids.at(uid);
    const DeviceSpec& was = old->second;
    if (was.name != spec.name)
      FireObject(id, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
    if (was.transport != spec.transport)
      FireObject(id, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal);
    // Any difference in the input, including its appearing or vanishing, fires both selectors in
    // the input scope and leaves the output scope quiet.
    if (was.input != spec.input) {
      FireObject(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
      FireObject(id, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    }
    if (was.output != spec.output) {
      FireObject(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
      FireObject(id, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    }
  }
}

// Allots an id on first use and returns the same one afterwards. Both maps are filled together,
// since ResolveLocked needs the way back from id to UID. Having an id does not mean the device is
// present.
AudioObjectID SimulatedMachine::DeviceIdLocked(const std::string& uid) {
  auto found = device_ids_.find(uid);
  if (found != device_ids_.end()) return found->second;
  AudioObjectID id = AllocateObjectIds(1);
  device_ids_[uid] = id;
  objects_[id] = ObjectRef::Of(ObjectRef::Kind::kDevice, uid);
  return id;
}

AudioObjectID SimulatedMachine::StreamIdLocked(const std::string& uid, bool input) {
  // The suffix keeps a device's two streams apart: "mic" gives "mic\nin" and "mic\nout", each with
  // its own id.
  std::string key = uid + (input ? "\nin" : "\nout");
  auto found = stream_ids_.find(key);
  if (found != stream_ids_.end()) return found->second;
  AudioObjectID id = AllocateObjectIds(1);
  stream_ids_[key] = id;
  objects_[id] = ObjectRef::Of(ObjectRef::Kind::kStream, uid, input);
  return id;
}

// The pid alone is the key, so a later process with the same pid gets the same object id.
AudioObjectID SimulatedMachine::ProcessIdLocked(pid_t pid) {
  auto found = process_ids_.find(pid);
  if (found != process_ids_.end()) return found->second;
  AudioObjectID id = AllocateObjectIds(1);
  process_ids_[pid] = id;
  ObjectRef ref = ObjectRef::Of(ObjectRef::Kind::kProcess);
  ref.pid = pid;
  objects_[id] = ref;
  return id;
}

// Needs a loaded world. Lists world devices, then public aggregates, hosted devices and fillers; a
// private aggregate is left out but can still be found by its UID.
std::vector<AudioObjectID> SimulatedMachine::DeviceListLocked(
    const std::vector<HostedDevice>& hosted) {
  std::vector<AudioObjectID> list;
  for (const DeviceSpec& device : world_->devices) list.push_back(DeviceIdLocked(device.uid));
  for (const auto& [id, aggregate] : aggregates_)
    if (!aggregate.is_private) list.push_back(id);
  for (const HostedDevice& device : hosted) list.push_back(device.id);
  // Pads up to the asked length and never cuts: with length 5, two world devices and one hosted,
  // fillers 0 and 1 are added; with length 2 the same three stay. Fillers are made once and
  // reused, so their ids hold between calls.
  for (size_t index = 0; list.size() < world_->device_list_length; ++index) {
    while (filler_devices_.size() <= index) {
      AudioObjectID id = AllocateObjectIds(1);
      ObjectRef ref = ObjectRef::Of(ObjectRef::Kind::kFillerDevice);
      ref.uid = "filler-device-" + std::to_string(filler_devices_.size() + 1);
      objects_[id] = ref;
      filler_devices_.push_back(id);
    }
    list.push_back(filler_devices_[index]);
  }
  return list;
}

// Needs a loaded world. Dead processes are skipped before padding: with length 4 and three
// processes, one of them dead, the list is two real ids and two fillers. An exit can thus keep the
// length yet change the ids, which still fires the list's listeners.
std::vector<AudioObjectID> SimulatedMachine::ProcessListLocked() {
  std::vector<AudioObjectID> list;
  for (const ProcessSpec& process : world_->processes)
    if (ProcessAlive(process.pid)) list.push_back(ProcessIdLocked(process.pid));
  size_t fillers = 0;
  while (list.size() < world_->process_list_length) {
    while (filler_processes_.size() <= fillers) {
      AudioObjectID id = AllocateObjectIds(1);
      objects_[id] = ObjectRef::Of(ObjectRef::Kind::kFillerProcess);
      filler_processes_.push_back(id);
    }
    list.push_back(filler_processes_[fillers++]);
  }
  return list;
}

// Ids outlive what they stand for, so each lookup checks the object against the present world,
// taps and aggregates. Returns nothing for an unknown id or while no world is loaded.
std::optional<SimulatedMachine::ObjectRef> SimulatedMachine::ResolveLocked(AudioObjectID object) {
  auto found = objects_.find(object);
  if (found == objects_.end() || !world_) return std::nullopt;
  const ObjectRef& ref = found->second;
  switch (ref.kind) {
    case ObjectRef::Kind::kDevice:
      if (world_->FindDevice(ref.uid) == nullptr) return std::nullopt;
      break;
    case ObjectRef::Kind::kStream: {
      const DeviceSpec* device = world_->FindDevice(ref.uid);
      // A stream exists only while its device has that direction, so losing just the input makes
      // the input stream's id unresolvable and leaves the output's valid.
      if (device == nullptr || !(ref.input ? device->input : device->output)) return std::nullopt;
      break;
    }
    case ObjectRef::Kind::kProcess: {
      bool listed = false;
      for (const ProcessSpec& process : world_->processes) listed |= process.pid == ref.pid;
      if (!listed || !ProcessAlive(ref.pid)) return std::nullopt;
      break;
    }
    // Any filler already made resolves while the world asks for a nonzero length, even if the
    // present list is too short to include it.
    case ObjectRef::Kind::kFillerDevice:
      if (world_->device_list_length == 0) return std::nullopt;
      break;
    case ObjectRef::Kind::kFillerProcess:
      break;
    case ObjectRef::Kind::kTap:
      if (!taps_.contains(object)) return std::nullopt;
      break;
    case ObjectRef::Kind::kAggregate:
      if (!aggregates_.contains(object)) return std::nullopt;
      break;
    case ObjectRef::Kind::kAggregateStream:
      if (!aggregates_.contains(ref.owner)) return std::nullopt;
      break;
  }
  return ref;
}

// Needs a loaded world. The search order decides a shared UID: a world device wins over an
// aggregate, and an aggregate over a hosted device.
AudioObjectID SimulatedMachine::FindDeviceByUidLocked(const std::string& uid,
                                                      const std::vector<HostedDevice>& hosted) {
  if (world_->FindDevice(uid) != nullptr) return DeviceIdLocked(uid);
  for (const auto& [id, aggregate] : aggregates_)
    if (aggregate.uid == uid) return id;
  for (const HostedDevice& device : hosted)
    if (device.uid == uid) return device.id;
  return kAudioObjectUnknown;
}

}  // namespace kestrune::platform
