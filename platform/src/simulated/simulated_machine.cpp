// The simulated machine's world: what the watcher loads becomes the object model's facts, and
// the listeners its changes concern fire. Property calls go to the object model.
#include "simulated/simulated_machine.h"

namespace kestrune::platform {

SimulatedMachine::SimulatedMachine(const FaultSwitches& faults) : ModelMachine(faults) {}

SimulatedMachine::~SimulatedMachine() {
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io;
  {
    LockGuard lock(mutex_);
    io.swap(io_devices_);
  }
  for (auto& [id, device] : io) device->Shutdown();
}

std::shared_ptr<const MachineFacts> SimulatedMachine::FactsOf(const SimulatedWorld& world) {
  auto facts = std::make_shared<MachineFacts>();
  facts->name = "Kestrune Simulated Machine";
  for (const DeviceSpec& spec : world.devices) {
    DeviceFacts& device = facts->devices.emplace_back();
    device.uid = spec.uid;
    device.name = spec.name;
    device.transport = spec.transport;
    device.input = spec.input;
    device.output = spec.output;
    device.buffer_frames = spec.buffer_frames;
    device.tap_format = spec.tap_format;
  }
  facts->default_input = world.default_input;
  facts->default_output = world.default_output;
  for (const ProcessSpec& spec : world.processes) {
    ProcessFacts& process = facts->processes.emplace_back();
    process.pid = spec.pid;
    process.bundle_id = spec.bundle_id;
    process.output_device = spec.output;
    process.listed_while_alive = true;  // the world names real processes
  }
  facts->device_list_length = world.device_list_length;
  facts->process_list_length = world.process_list_length;
  return facts;
}

void SimulatedMachine::ApplyWorld(std::shared_ptr<const SimulatedWorld> world) {
  {
    LockGuard lock(mutex_);
    world_ = std::move(world);
    world_version_.fetch_add(1);
    model_.SetFactsLocked(FactsOf(*world_));
    model_.SetPropertyFaultsLocked(world_->property_faults);
    RebuildIoSnapshotLocked();
  }
  Republish();
}

void SimulatedMachine::LoseWorld() {
  bool was_running = false;
  PublishedChanges changes;
  {
    LockGuard lock(mutex_);
    was_running = world_ != nullptr;
    world_.reset();
    world_version_.fetch_add(1);
    model_.SetFactsLocked(nullptr);
    // Nothing is readable any more: everything published has changed, and the listeners on it
    // are told, so a program watching the machine notices.
    changes = UnpublishLocked();
    RebuildIoSnapshotLocked();
  }
  if (was_running) changes.Fire();
}

void SimulatedMachine::RecheckWorld() {
  Republish();
}

}  // namespace kestrune::platform
