// The simulated machine's world: loading, watching the file, object ids, and the listeners that
// world changes fire.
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

constexpr auto kWatchPeriod = std::chrono::milliseconds(20);
// A file that fails to parse this many passes in a row is malformed (and not merely caught
// half-written by a writer that does not replace it atomically).
constexpr int kFailedReadsBeforeBroken = 3;

void FireSystem(AudioObjectPropertySelector selector) {
  TheListeners().Fire(kAudioObjectSystemObject,
                      {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

void FireObject(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope) {
  TheListeners().Fire(object, {selector, scope, kAudioObjectPropertyElementMain});
}

bool ReadFile(const std::string& path, std::string& text, std::string& problem) {
  if (!ReadPrivateFile(path, text)) {
    problem = std::string("cannot read the file (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

SimulatedMachine::SimulatedMachine(std::string world_path) : world_path_(std::move(world_path)) {}

void SimulatedMachine::EnsureStarted() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(start_mutex_);  // recursive: the loading thread may come back here
  if (started_.load() || loading_thread_ == std::this_thread::get_id()) return;
  loading_thread_ = std::this_thread::get_id();
  Reload(true);
  watcher_ = std::thread(&SimulatedMachine::Watch, this);
  started_.store(true, std::memory_order_release);
}

SimulatedMachine::~SimulatedMachine() {
  stop_watcher_ = true;
  if (watcher_.joinable()) watcher_.join();
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io;
  {
    std::lock_guard lock(mutex_);
    io.swap(io_devices_);
    for (auto& [id, tap] : taps_) CFRelease(tap.description);
    taps_.clear();
  }
  for (auto& [id, device] : io) device->Shutdown();
}

void SimulatedMachine::Watch() {
  while (!stop_watcher_.load()) {
    std::this_thread::sleep_for(kWatchPeriod);
    CheckWorld();
  }
}

void SimulatedMachine::CheckWorld() {
  Reload(false);
}

void SimulatedMachine::UseWorldFile(const std::string& path) {
  EnsureStarted();
  {
    std::lock_guard reload(reload_mutex_);
    std::lock_guard lock(mutex_);
    world_path_ = path;
  }
  Reload(true);
}

std::variant<std::shared_ptr<const World>, std::string> SimulatedMachine::Parse(
    const std::string& path, const std::string& text) {
  World world;
  if (path.empty()) {
    world = DefaultWorld();
  } else {
    auto parsed = ParseWorld(text, path);
    if (auto* problem = std::get_if<std::string>(&parsed)) return *problem;
    world = std::move(std::get<World>(parsed));
  }
  LoadSignalFiles(world);
  PluginWorldHandler handler = CurrentPluginWorldHandler();
  if (!handler && world.has_plugins)
    return std::string("plugins: no plug-in host is built in to handle this key");
  if (handler) {
    std::string problem = handler(world.plugins, path);
    if (!problem.empty()) return "plugins: " + problem;
  }
  return std::make_shared<const World>(std::move(world));
}

void SimulatedMachine::Reload(bool force) {
  std::lock_guard reload(reload_mutex_);
  if (reloading_) return;  // called back from the plug-in handler of this very reload
  reloading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reloading_};
  std::string path;
  {
    std::lock_guard lock(mutex_);
    path = world_path_;
  }
  if (!force && loaded_once_ && failed_reads_ == 0 && !path.empty() &&
      world_file_status_.Unchanged(path)) {
    Republish();  // processes may have exited
    return;
  }
  std::string text;
  std::string problem;
  if (!path.empty()) world_file_status_.BeforeRead(path);
  bool readable = path.empty() || ReadFile(path, text, problem);
  if (!force && readable && loaded_once_ && text == last_text_ && failed_reads_ == 0) {
    Republish();  // the file is unchanged; processes may have exited
    return;
  }
  std::shared_ptr<const World> world;
  if (readable) {
    auto parsed = Parse(path, text);
    if (auto* failure = std::get_if<std::string>(&parsed))
      problem = *failure;
    else
      world = std::get<std::shared_ptr<const World>>(parsed);
  }
  if (world) {
    {
      std::lock_guard lock(mutex_);
      world_ = world;
      world_version_.fetch_add(1);
      world_error_.clear();
    }
    last_text_ = text;
    loaded_once_ = true;
    failed_reads_ = 0;
    Republish();
    return;
  }
  ++failed_reads_;
  if (force || !loaded_once_ || failed_reads_ >= kFailedReadsBeforeBroken) {
    bool report = false;
    bool was_running = false;
    Published before;
    std::map<std::string, AudioObjectID> ids;
    {
      std::lock_guard lock(mutex_);
      report = world_error_ != problem;
      was_running = world_ != nullptr;
      world_.reset();
      world_version_.fetch_add(1);
      world_error_ = problem;
      // Nothing is readable any more: everything published has changed, and the listeners on it
      // are told, so a program watching the machine notices.
      before = published_;
      published_ = Published{};
      ids = device_ids_;
    }
    last_text_ = text;
    loaded_once_ = true;
    if (report) ReportError(problem);
    if (was_running) FireChanges(before, Published{}, ids);
  }
}

void SimulatedMachine::ReportError(const std::string& error) {
  std::string path = world_path_.empty() ? "(built-in world)" : world_path_;
  std::fprintf(stderr, "kestrune-platform: world file %s: %s\n", EscapeForLine(path).c_str(),
               EscapeForLine(error).c_str());
}

SimulatedMachine::Published SimulatedMachine::PublishedStateLocked() {
  Published state;
  if (!world_) return published_;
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

void SimulatedMachine::Republish() {
  Published before;
  Published after;
  std::map<std::string, AudioObjectID> ids;
  {
    std::lock_guard lock(mutex_);
    if (!world_) return;
    before = published_;
    after = PublishedStateLocked();
    published_ = after;
    ids = device_ids_;
  }
  FireChanges(before, after, ids);
}

void SimulatedMachine::FireChanges(const Published& before, const Published& after,
                                   const std::map<std::string, AudioObjectID>& ids) {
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
    if (old == before.device_specs.end() || old->second == spec) continue;
    AudioObjectID id = ids.at(uid);
    const DeviceSpec& was = old->second;
    if (was.name != spec.name)
      FireObject(id, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
    if (was.transport != spec.transport)
      FireObject(id, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal);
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

AudioObjectID SimulatedMachine::DeviceIdLocked(const std::string& uid) {
  auto found = device_ids_.find(uid);
  if (found != device_ids_.end()) return found->second;
  AudioObjectID id = AllocateObjectIds(1);
  device_ids_[uid] = id;
  objects_[id] = ObjectRef::Of(ObjectRef::Kind::kDevice, uid);
  return id;
}

AudioObjectID SimulatedMachine::StreamIdLocked(const std::string& uid, bool input) {
  std::string key = uid + (input ? "\nin" : "\nout");
  auto found = stream_ids_.find(key);
  if (found != stream_ids_.end()) return found->second;
  AudioObjectID id = AllocateObjectIds(1);
  stream_ids_[key] = id;
  objects_[id] = ObjectRef::Of(ObjectRef::Kind::kStream, uid, input);
  return id;
}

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

std::vector<AudioObjectID> SimulatedMachine::DeviceListLocked(
    const std::vector<HostedDevice>& hosted) {
  std::vector<AudioObjectID> list;
  for (const DeviceSpec& device : world_->devices) list.push_back(DeviceIdLocked(device.uid));
  for (const auto& [id, aggregate] : aggregates_)
    if (!aggregate.is_private) list.push_back(id);
  for (const HostedDevice& device : hosted) list.push_back(device.id);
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
      if (device == nullptr || !(ref.input ? device->input : device->output)) return std::nullopt;
      break;
    }
    case ObjectRef::Kind::kProcess: {
      bool listed = false;
      for (const ProcessSpec& process : world_->processes) listed |= process.pid == ref.pid;
      if (!listed || !ProcessAlive(ref.pid)) return std::nullopt;
      break;
    }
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

AudioObjectID SimulatedMachine::FindDeviceByUidLocked(const std::string& uid,
                                                      const std::vector<HostedDevice>& hosted) {
  if (world_->FindDevice(uid) != nullptr) return DeviceIdLocked(uid);
  for (const auto& [id, aggregate] : aggregates_)
    if (aggregate.uid == uid) return id;
  for (const HostedDevice& device : hosted)
    if (device.uid == uid) return device.id;
  return kAudioObjectUnknown;
}

std::vector<ApplicationSpec> SimulatedMachine::RunningApplications() {
  std::lock_guard lock(mutex_);
  return world_ ? world_->applications : std::vector<ApplicationSpec>{};
}

std::optional<OsVersion> SimulatedMachine::OperatingSystemVersion() {
  std::lock_guard lock(mutex_);
  return world_ ? world_->os_version : std::nullopt;
}

MicrophonePermission SimulatedMachine::Microphone() {
  std::lock_guard lock(mutex_);
  return world_ ? world_->microphone : MicrophonePermission::kNotDetermined;
}

std::optional<OSStatus> SimulatedMachine::CallFault(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!world_) return kAudioHardwareNotRunningError;
  return world_->CallFault(name);
}

UInt32 SimulatedMachine::RunLoopHoldMs() {
  std::lock_guard lock(mutex_);
  return world_ ? world_->run_loop_hold_ms : 0;
}

SignalSpec SimulatedMachine::InputSignal(const std::string& device_uid) {
  std::lock_guard lock(mutex_);
  if (!world_) return SignalSpec{};
  const DeviceSpec* device = world_->FindDevice(device_uid);
  return device == nullptr ? SignalSpec{} : device->signal;
}

Machine& TheMachine() {
  // Never destroyed: its watcher and audio threads may run until the process exits.
  static SimulatedMachine* machine = [] {
    const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
    return new SimulatedMachine(path == nullptr ? std::string() : std::string(path));
  }();
  machine->EnsureStarted();
  return *machine;
}

namespace testing {
void UseWorldFile(const std::string& path) {
  static_cast<SimulatedMachine&>(TheMachine()).UseWorldFile(path);
}
void CheckWorldNow() {
  static_cast<SimulatedMachine&>(TheMachine()).CheckWorld();
}
void FlushNotifications() {
  TheListeners().Flush();
}
}  // namespace testing

}  // namespace kestrune::platform
