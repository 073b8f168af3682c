/*
 * Hands out object ids on first request and remembers them. Each lookup tries its own index first
 * and only on a miss goes through Enter, which draws a fresh id and records in refs_ what it
 * stands for. Find then leads from an id back to that record.
 */
#include "objects/object_table.h"

#include "objects/hosted_objects.h"

namespace kestrune::platform {

AudioObjectID ObjectTable::Enter(ObjectRef ref) {
  AudioObjectID id = AllocateObjectIds(1);
  refs_[id] = std::move(ref);
  return id;
}

AudioObjectID ObjectTable::DeviceId(const std::string& uid) {
  auto found = device_ids_.find(uid);
  if (found != device_ids_.end()) return found->second;
  AudioObjectID id = Enter(ObjectRef::Of(ObjectKind::kDevice, uid));
  device_ids_[uid] = id;
  return id;
}

AudioObjectID ObjectTable::StreamId(const std::string& uid, bool input) {
  // A device can have a stream in each direction, so the direction is part of the key: UID "a"
  // gives "a\nin" and "a\nout", with an id each.
  std::string key = uid + (input ? "\nin" : "\nout");
  auto found = stream_ids_.find(key);
  if (found != stream_ids_.end()) return found->second;
  AudioObjectID id = Enter(ObjectRef::Of(ObjectKind::kStream, uid, input));
  stream_ids_[key] = id;
  return id;
}

AudioObjectID ObjectTable::ProcessId(pid_t pid) {
  if (AudioObjectID known = KnownProcessId(pid)) return known;
  ObjectRef ref = ObjectRef::Of(ObjectKind::kProcess);
  ref.pid = pid;
  AudioObjectID id = Enter(ref);
  process_ids_[pid] = id;
  return id;
}

AudioObjectID ObjectTable::KnownProcessId(pid_t pid) const {
  auto found = process_ids_.find(pid);
  return found != process_ids_.end() ? found->second : 0;
}

AudioObjectID ObjectTable::FillerDevice(size_t index) {
  // Fillers are made in order up to the index asked for: with one present, index 2 adds
  // filler-device-2 and filler-device-3.
  while (filler_devices_.size() <= index) {
    std::string uid = "filler-device-" + std::to_string(filler_devices_.size() + 1);
    filler_devices_.push_back(Enter(ObjectRef::Of(ObjectKind::kFillerDevice, uid)));
  }
  return filler_devices_[index];
}

AudioObjectID ObjectTable::FillerProcess(size_t index) {
  while (filler_processes_.size() <= index)
    filler_processes_.push_back(Enter(ObjectRef::Of(ObjectKind::kFillerProcess)));
  return filler_processes_[index];
}

const ObjectRef* ObjectTable::Find(AudioObjectID object) const {
  auto found = refs_.find(object);
  // Points into refs_, so it holds only until that entry is dropped.
  return found != refs_.end() ? &found->second : nullptr;
}

}  // namespace kestrune::platform
