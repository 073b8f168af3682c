// Object ids and what each stands for. Ids come from the allocator shared with the hosted-object
// seam (ReserveObjectIds), so a machine's objects and hosted ones never collide, and an id once
// given to a device UID, a stream or a process stays with it for the life of the process.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::platform {

enum class ObjectKind {
  kSystem,
  kDevice,
  kFillerDevice,
  kStream,
  kAggregateStream,
  kProcess,
  kFillerProcess,
  kTap,
  kAggregate
};

// What an object id stands for.
struct ObjectRef {
  using Kind = ObjectKind;
  Kind kind = Kind::kDevice;
  std::string uid;          // device, filler device, stream, aggregate: the device UID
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

// Not locked: its owner guards it.
class ObjectTable {
 public:
  // The id of a device UID, of one of its streams, of a process: given at first use.
  AudioObjectID DeviceId(const std::string& uid);
  AudioObjectID StreamId(const std::string& uid, bool input);
  AudioObjectID ProcessId(pid_t pid);
  // The id a process has been given; 0 when none yet.
  AudioObjectID KnownProcessId(pid_t pid) const;
  // The index-th filler of the device list / of the process object list (from 0).
  AudioObjectID FillerDevice(size_t index);
  AudioObjectID FillerProcess(size_t index);
  // Null for an id this table never gave or has dropped.
  const ObjectRef* Find(AudioObjectID object) const;

  // Device ids by UID, for listener calls made after the owner's lock is released.
  const std::map<std::string, AudioObjectID>& device_ids() const { return device_ids_; }
  // Every id and what it stands for; taps and aggregate devices are entered and dropped here by
  // their owner, with ids from AllocateObjectIds.
  std::map<AudioObjectID, ObjectRef>& refs() { return refs_; }
  std::map<pid_t, AudioObjectID>& process_ids() { return process_ids_; }

 private:
  AudioObjectID Enter(ObjectRef ref);

  std::map<AudioObjectID, ObjectRef> refs_;
  std::map<std::string, AudioObjectID> device_ids_;
  std::map<std::string, AudioObjectID> stream_ids_;  // "<uid>\n<in|out>"
  std::map<pid_t, AudioObjectID> process_ids_;
  std::vector<AudioObjectID> filler_devices_;
  std::vector<AudioObjectID> filler_processes_;
};

}  // namespace kestrune::platform
