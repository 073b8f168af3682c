/*
 * Answers property calls on audio objects by combining a replaceable snapshot of machine facts, an
 * id table that outlives each snapshot, and the taps and aggregate devices added at run time. A
 * read goes through Lookup, which collects the hosted devices, takes the lock and hands over to
 * LookupLocked. A write calls LookupLocked directly, so that the checks and the setter share one
 * hold of the lock, and listeners fire after its release. Having an id does not mean the object
 * exists: ResolveLocked tests it against the facts and maps at each use. The list and UID searches
 * dereference the facts untested, so their callers must know that the machine is running.
 */
#include "objects/object_model.h"

#include <unistd.h>

#include <cstring>

#include "cf/cf_types.h"
#include "objects/hosted_objects.h"
#include "objects/listeners.h"
#include "process/process_alive.h"

namespace kestrune::platform {

// The lock and the switches are kept as references, so both must outlive the model; the hooks are
// moved in and owned.
ObjectModel::ObjectModel(Mutex& machine_lock, const FaultSwitches& switches, Hooks hooks)
    : lock_(machine_lock), switches_(switches), hooks_(std::move(hooks)) {}

ObjectModel::~ObjectModel() {
  // Each record in taps_ owns one reference to its description, which RemoveTapLocked gives back
  // for taps that are dropped earlier.
  for (auto& [id, tap] : taps_) CFRelease(tap.description->native());
}

Boolean ObjectModel::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (auto provider = ProviderOf(object)) return provider->HasProperty(object, getpid(), address);
  // The getter runs even for a mere existence test, so a property can have a row and still be
  // reported absent when its getter or a property fault fails the answer.
  PropertyAnswer answer = Lookup(object, address, 0, nullptr, PropertyCall::kHas);
  DropAnswer(answer);
  return answer.status == kAudioHardwareNoError;
}

OSStatus ObjectModel::IsPropertySettable(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         Boolean* out_settable) {
  if (auto provider = ProviderOf(object))
    return provider->IsPropertySettable(object, getpid(), address, out_settable);
  // The row is safe to read only after the status test: a missing object, a fault or an unknown
  // property leaves it null. A relayed property has a row with no setter and so reports FALSE.
  const PropertyRow* row = nullptr;
  PropertyAnswer answer = Lookup(object, address, 0, nullptr, PropertyCall::kExists, &row);
  DropAnswer(answer);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  *out_settable = row->set != nullptr ? TRUE : FALSE;
  return kAudioHardwareNoError;
}

OSStatus ObjectModel::GetPropertyDataSize(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          UInt32 qualifier_size, const void* qualifier,
                                          UInt32* out_size) {
  if (auto provider = ProviderOf(object))
    return provider->GetPropertyDataSize(object, getpid(), address, qualifier_size, qualifier,
                                         out_size);
  PropertyAnswer answer = Lookup(object, address, qualifier_size, qualifier, PropertyCall::kSize);
  DropAnswer(answer);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  *out_size = AnswerSize(answer);
  return kAudioHardwareNoError;
}

OSStatus ObjectModel::GetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                      void* out_data) {
  // The caller's buffer size is passed by value as well as by pointer, because the provider takes
  // the capacity and the written size as separate arguments.
  if (auto provider = ProviderOf(object))
    return provider->GetPropertyData(object, getpid(), address, qualifier_size, qualifier, *io_size,
                                     io_size, out_data);
  PropertyAnswer answer = Lookup(object, address, qualifier_size, qualifier, PropertyCall::kData);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  // The lookup has already settled whether the property exists and whether a fault applies. The
  // result goes through pointers inside the caller's buffer, so there is nothing to pack, and the
  // exact size demanded there leaves *io_size correct as it is.
  if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDeviceForUID)
    return TranslateInPlace(address, *io_size, out_data);
  return PackAnswer(answer, io_size, out_data);
}

OSStatus ObjectModel::TranslateInPlace(const AudioObjectPropertyAddress& address, UInt32 size,
                                       void* data) {
  // The translation's own pointers carry the UID in and the device id out.
  if (size != sizeof(AudioValueTranslation)) return kAudioHardwareBadPropertySizeError;
  AudioValueTranslation translation;
  // Copying avoids any assumption about the alignment of the caller's buffer. The copy's pointers
  // still lead to the caller's own input and output storage.
  std::memcpy(&translation, data, sizeof translation);
  if (translation.mInputData == nullptr || translation.mOutputData == nullptr ||
      translation.mInputDataSize != sizeof(CFStringRef) ||
      translation.mOutputDataSize != sizeof(AudioObjectID))
    return kAudioHardwareBadPropertySizeError;
  AudioObjectID found = kAudioObjectUnknown;
  UInt32 found_size = sizeof found;
  // The UID travels as the qualifier of the ordinary UID lookup. This nested call takes the lock
  // again, so it must run with the lock released, and its different selector keeps it from coming
  // back here. Faults set on the translate selector therefore affect this property too.
  OSStatus status = GetPropertyData(
      kAudioObjectSystemObject,
      {kAudioHardwarePropertyTranslateUIDToDevice, address.mScope, address.mElement},
      sizeof(CFStringRef), translation.mInputData, &found_size, &found);
  if (status != kAudioHardwareNoError) return status;
  // The output is written only on success, so a failed lookup leaves the caller's device id as it
  // was.
  std::memcpy(translation.mOutputData, &found, sizeof found);
  return kAudioHardwareNoError;
}

OSStatus ObjectModel::SetPropertyData(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      UInt32 qualifier_size, const void* qualifier, UInt32 size,
                                      const void* data) {
  if (auto provider = ProviderOf(object))
    return provider->SetPropertyData(object, getpid(), address, qualifier_size, qualifier, size,
                                     data);
  // Hosted devices come from providers, which must not be called under the lock, so they are
  // collected first. Only the system object's properties can need them; other objects get an empty
  // list.
  std::vector<HostedDevice> hosted;
  if (object == kAudioObjectSystemObject) hosted = HostedDevices();
  AudioObjectPropertySelector selector = 0;
  {
    LockGuard lock(lock_);
    const PropertyRow* row = nullptr;
    // This pass checks for faults as a kExists call; the kSet check follows separately below. A
    // fault meant for writes thus does not show up as a missing property.
    PropertyAnswer answer = LookupLocked(object, address, qualifier_size, qualifier,
                                         PropertyCall::kExists, hosted, &row);
    // Under the lock the answer's object is not retained: nothing to give back.
    if (answer.status != kAudioHardwareNoError) return answer.status;
    std::optional<ObjectRef> ref = object == kAudioObjectSystemObject
                                       ? ObjectRef::Of(ObjectKind::kSystem)
                                       : ResolveLocked(object);
    // The fault comes before the test for a setter, so a configured write fault is returned even
    // for a read-only property.
    if (auto target = FaultTargetOf(*ref))
      if (auto fault = faults_.Check(*target, address, PropertyCall::kSet)) return *fault;
    if (row->set == nullptr) return kAudioHardwareUnsupportedOperationError;
    if (OSStatus status = row->set(*this, object, size, data); status != kAudioHardwareNoError)
      return status;
    // Kept outside the block so that the listeners can be fired without the lock. The row's
    // selector is reported with global scope and main element, whatever scope and element the
    // caller wrote to; a failed setter returns earlier and fires nothing.
    selector = row->selector;
  }
  TheListeners().Fire(object,
                      {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  return kAudioHardwareNoError;
}

// Expects `tap` to exist already, as SetPropertyData ensures by resolving it first: indexing taps_
// with an unknown id would insert an empty record. Nothing is changed until the switch, the size
// and the object have passed their tests.
OSStatus ObjectModel::SetTapDescriptionLocked(AudioObjectID tap, UInt32 size, const void* data) {
  if (auto fault = switches_.Check("tapDescriptionUpdate")) return *fault;
  if (size != sizeof(CATapDescription*)) return kAudioHardwareBadPropertySizeError;
  CATapDescription* given = nullptr;
  std::memcpy(&given, data, sizeof given);
  TapDescriptionObject* description = TapDescriptionObject::FromNative(given);
  if (description == nullptr) return kAudioHardwareIllegalOperationError;
  UpdateTap(taps_[tap], description);
  // Called after the update and still under the lock, so the machine sees the new description and
  // the hook must not take the lock itself.
  hooks_.taps_changed();
  return kAudioHardwareNoError;
}

OSStatus ObjectModel::AddPropertyListener(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc proc, void* client_data) {
  // Hosted objects skip these checks, including the one for a running machine. For the others only
  // the object is checked, not whether it has the property, so a listener can be added for an
  // address that no table row matches.
  if (!ProviderOf(object)) {
    LockGuard lock(lock_);
    if (!facts_) return kAudioHardwareNotRunningError;
    if (object != kAudioObjectSystemObject && !ResolveLocked(object))
      return kAudioHardwareBadObjectError;
    if (auto fault = switches_.Check("listenerRegistration")) return *fault;
  }
  // The lock is released by now, which keeps the listener registry's work outside the model's
  // lock.
  TheListeners().Add(object, address, proc, client_data);
  return kAudioHardwareNoError;
}

OSStatus ObjectModel::RemovePropertyListener(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc proc,
                                             void* client_data) {
  // Neither the object nor the machine's state is consulted, so a listener can still be removed
  // after its object has gone or the machine has stopped. Illegal operation means that no such
  // registration was found.
  return TheListeners().Remove(object, address, proc, client_data)
             ? kAudioHardwareNoError
             : kAudioHardwareIllegalOperationError;
}

PropertyAnswer ObjectModel::Lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifier_size, const void* qualifier, PropertyCall call,
                                   const PropertyRow** row) {
  std::vector<HostedDevice> hosted;
  // Must come before the lock is taken, because collecting the hosted devices calls into
  // providers.
  if (object == kAudioObjectSystemObject) hosted = HostedDevices();
  LockGuard lock(lock_);
  PropertyAnswer answer =
      LookupLocked(object, address, qualifier_size, qualifier, call, hosted, row);
  // An object handed out must not go away between this lock and the caller's use of it.
  if (answer.object != nullptr) CFRetain(answer.object);
  return answer;
}

// The order of the tests decides which error a caller sees: not running, then bad object, then a
// property fault, then unknown property. A fault can therefore be returned for a property that the
// object does not have.
PropertyAnswer ObjectModel::LookupLocked(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         UInt32 qualifier_size, const void* qualifier,
                                         PropertyCall call, const std::vector<HostedDevice>& hosted,
                                         const PropertyRow** row) {
  PropertyAnswer answer;
  if (!facts_) {
    answer.Fail(kAudioHardwareNotRunningError);
    return answer;
  }
  std::optional<ObjectRef> ref = object == kAudioObjectSystemObject
                                     ? ObjectRef::Of(ObjectKind::kSystem)
                                     : ResolveLocked(object);
  if (!ref) {
    answer.Fail(kAudioHardwareBadObjectError);
    return answer;
  }
  if (auto target = FaultTargetOf(*ref)) {
    if (auto fault = faults_.Check(*target, address, call)) {
      answer.Fail(*fault);
      return answer;
    }
  }
  if (ref->kind == ObjectKind::kDevice) {
    // The dereference relies on ResolveLocked having just found this device in the same facts
    // under the same hold of the lock.
    const DeviceFacts& device = *facts_->FindDevice(ref->uid);
    // Relayed properties are matched by selector alone and before the table, so one with the same
    // selector as a table row takes its place.
    if (auto relayed = device.relayed.find(address.mSelector); relayed != device.relayed.end()) {
      // A custom property the device's publisher relays: any scope, read-only.
      static constexpr PropertyRow kRelayedRow{0, kEveryScope, nullptr, nullptr};
      // Returning here matters: the relayed row has no getter, so it must not reach the call
      // below. The row is static, so the pointer given to the caller stays valid.
      answer.Put(relayed->second);
      if (row != nullptr) *row = &kRelayedRow;
      return answer;
    }
  }
  const PropertyRow* found = FindProperty(ref->kind, address);
  if (found == nullptr) {
    answer.Fail(kAudioHardwareUnknownPropertyError);
    return answer;
  }
  // The facts stay alive for the getter even if it is the last call holding them.
  std::shared_ptr<const MachineFacts> facts = facts_;
  PropertyQuery query{object, *ref, address, qualifier_size, qualifier, call, *facts, hosted};
  found->get(*this, query, answer);
  // Set even if the getter failed the answer, so callers must test the status and not the row.
  if (row != nullptr) *row = found;
  return answer;
}

// Faults are addressed by UID for devices of all three kinds, by pid for processes and by a fixed
// name for the system object. Streams, aggregate streams, taps and filler processes have no
// target, so property faults cannot be set on them.
std::optional<FaultTarget> ObjectModel::FaultTargetOf(const ObjectRef& ref) const {
  switch (ref.kind) {
    case ObjectKind::kSystem:
      return FaultTarget{"system", 0};
    case ObjectKind::kDevice:
    case ObjectKind::kFillerDevice:
    case ObjectKind::kAggregate:
      return FaultTarget{ref.uid, 0};
    case ObjectKind::kProcess:
      return FaultTarget{"", ref.pid};
    default:
      return std::nullopt;
  }
}

// Only the snapshot changes; ids, taps and aggregates stay. An id whose device is missing from the
// new facts stops resolving, and resolves again if later facts bring back the same UID.
void ObjectModel::SetFactsLocked(std::shared_ptr<const MachineFacts> facts) {
  facts_ = std::move(facts);
}

void ObjectModel::SetPropertyFaultsLocked(std::vector<PropertyFault> faults) {
  faults_.Use(std::move(faults));
}

bool ObjectModel::ProcessListed(const ProcessFacts& process) const {
  // Liveness is asked afresh at each call, so a process listed only while alive can vanish between
  // two calls with no change of facts.
  return !process.listed_while_alive || ProcessAlive(process.pid);
}

std::optional<ObjectRef> ObjectModel::ResolveLocked(AudioObjectID object) {
  const ObjectRef* found = table_.Find(object);
  // Without facts nothing resolves, not even taps and aggregates that are still in their maps.
  if (found == nullptr || !facts_) return std::nullopt;
  const ObjectRef& ref = *found;
  switch (ref.kind) {
    case ObjectKind::kSystem:
      break;
    case ObjectKind::kDevice:
      if (facts_->FindDevice(ref.uid) == nullptr) return std::nullopt;
      break;
    case ObjectKind::kStream: {
      const DeviceFacts* device = facts_->FindDevice(ref.uid);
      // A stream needs its device and also that direction of it: an input stream id fails once the
      // device's facts have no input.
      if (device == nullptr || !(ref.input ? device->input : device->output)) return std::nullopt;
      break;
    }
    case ObjectKind::kProcess: {
      const ProcessFacts* process = facts_->FindProcess(ref.pid);
      if (process == nullptr || !ProcessListed(*process)) return std::nullopt;
      break;
    }
    case ObjectKind::kFillerDevice:
      // Filler devices exist as a group: with a nonzero list length each filler id in the table
      // resolves, even one beyond those the current list needs.
      if (facts_->device_list_length == 0) return std::nullopt;
      break;
    case ObjectKind::kFillerProcess:
      break;
    case ObjectKind::kTap:
      if (!taps_.contains(object)) return std::nullopt;
      break;
    case ObjectKind::kAggregate:
      if (!aggregates_.contains(object)) return std::nullopt;
      break;
    case ObjectKind::kAggregateStream:
      // An aggregate's stream has no record of its own and lives exactly as long as its owner.
      if (!aggregates_.contains(ref.owner)) return std::nullopt;
      break;
  }
  return ref;
}

std::vector<AudioObjectID> ObjectModel::DeviceListLocked(const std::vector<HostedDevice>& hosted) {
  std::vector<AudioObjectID> list;
  for (const DeviceFacts& device : facts_->devices) list.push_back(table_.DeviceId(device.uid));
  for (const auto& [id, aggregate] : aggregates_)
    if (!aggregate.is_private) list.push_back(id);
  for (const HostedDevice& device : hosted) list.push_back(device.id);
  // The length is a minimum, not a limit. With two machine devices, one public aggregate and a
  // length of 5, fillers 0 and 1 are added; with six real devices none is. Counting from 0 reuses
  // the same fillers, and a new device displaces the last one.
  for (size_t index = 0; list.size() < facts_->device_list_length; ++index)
    list.push_back(table_.FillerDevice(index));
  return list;
}

std::vector<AudioObjectID> ObjectModel::ProcessListLocked() {
  std::vector<AudioObjectID> list;
  for (const ProcessFacts& process : facts_->processes)
    if (ProcessListed(process)) list.push_back(table_.ProcessId(process.pid));
  // Fillers make up for processes that are not listed. With a length of 3 and two processes, one
  // of them dead, the list holds the live one and fillers 0 and 1, so its length stays at 3.
  for (size_t index = 0; list.size() < facts_->process_list_length; ++index)
    list.push_back(table_.FillerProcess(index));
  return list;
}

// Searches machine devices, then aggregates, then hosted devices, and the first match wins.
// Private aggregates are found here although the device list leaves them out; fillers are not
// searched.
AudioObjectID ObjectModel::FindDeviceByUidLocked(const std::string& uid,
                                                 const std::vector<HostedDevice>& hosted) {
  if (facts_->FindDevice(uid) != nullptr) return table_.DeviceId(uid);
  for (const auto& [id, aggregate] : aggregates_)
    if (aggregate.uid == uid) return id;
  for (const HostedDevice& device : hosted)
    if (device.uid == uid) return device.id;
  return kAudioObjectUnknown;
}

AudioObjectID ObjectModel::DefaultDeviceLocked(bool input) {
  if (!facts_) return kAudioObjectUnknown;
  const std::string& uid = input ? facts_->default_input : facts_->default_output;
  // An empty UID means that this direction has no default; it must not reach the table, which
  // would be asked for a device with that name.
  return uid.empty() ? kAudioObjectUnknown : table_.DeviceId(uid);
}

PublishedState ObjectModel::PublishLocked(const PublishedState& last) {
  // Returning the last state makes a stopped machine look unchanged, so a comparison of the two
  // finds no differences to announce.
  if (!facts_) return last;
  PublishedState state;
  state.default_input = DefaultDeviceLocked(true);
  state.default_output = DefaultDeviceLocked(false);
  // The machine's own devices (and fillers); aggregate and hosted devices announce themselves.
  for (AudioObjectID id : DeviceListLocked({}))
    if (!aggregates_.contains(id)) state.devices.push_back(id);
  state.processes = ProcessListLocked();
  for (const DeviceFacts& device : facts_->devices) state.device_facts[device.uid] = device;
  return state;
}

// From here the model owns the record's reference to the description. Both the table entry and the
// record are needed, since ResolveLocked looks at the two; announcing the tap is left to the
// caller.
AudioObjectID ObjectModel::AddTapLocked(TapRecord tap) {
  const AudioObjectID id = AllocateObjectIds(1);
  table_.refs()[id] = ObjectRef::Of(ObjectKind::kTap);
  taps_[id] = std::move(tap);
  return id;
}

bool ObjectModel::RemoveTapLocked(AudioObjectID tap) {
  auto found = taps_.find(tap);
  if (found == taps_.end()) return false;
  // The description is reached through the record, so it is released before the record is erased.
  // Aggregates are not touched, so one built on this tap keeps the tap's old id.
  CFRelease(found->second.description->native());
  taps_.erase(found);
  table_.refs().erase(tap);
  return true;
}

// All checks come before ids are allocated or maps changed, so a refusal leaves the model as it
// was. The facts must be set, because the UID search reads them.
OSStatus ObjectModel::AddAggregateLocked(AggregateRecord aggregate,
                                         const std::vector<std::string>& tap_uids,
                                         const std::vector<HostedDevice>& hosted,
                                         AudioObjectID* out_id) {
  if (FindDeviceByUidLocked(aggregate.uid, hosted) != kAudioObjectUnknown)
    return kAudioHardwareIllegalOperationError;  // the UID is taken
  for (const std::string& uid : tap_uids) {
    for (const auto& [tap_id, tap] : taps_)
      if (tap.uuid == uid) aggregate.tap = tap_id;
    // Zero stands for no tap found, which relies on the record arriving with tap 0 and on at most
    // one UID being given.
    if (aggregate.tap == 0) return kAudioHardwareBadObjectError;
  }
  // The device and its input stream take consecutive ids: if the device gets 70, its stream is 71.
  const AudioObjectID id = AllocateObjectIds(2);
  aggregate.stream = id + 1;
  table_.refs()[id] = ObjectRef::Of(ObjectKind::kAggregate, aggregate.uid);
  ObjectRef stream = ObjectRef::Of(ObjectKind::kAggregateStream, aggregate.uid, true);
  stream.owner = id;
  table_.refs()[id + 1] = stream;
  // Moved last, because the UID is still read for both table entries above.
  aggregates_[id] = std::move(aggregate);
  *out_id = id;
  return kAudioHardwareNoError;
}

bool ObjectModel::RemoveAggregateLocked(AudioObjectID device, bool* out_is_private) {
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return false;
  *out_is_private = aggregate->second.is_private;
  // The stream's id is known only from the record, so it is used before the record is erased. When
  // the device is not found, `out_is_private` is left unwritten.
  table_.refs().erase(aggregate->second.stream);
  table_.refs().erase(device);
  aggregates_.erase(aggregate);
  return true;
}

std::optional<StreamFormat> ObjectModel::TapFormatOf(const TapRecord& tap) const {
  return facts_ ? TapFormat(tap, *facts_) : std::nullopt;
}

UInt32 ObjectModel::TapBufferFramesOf(const TapRecord& tap) const {
  // Without facts the result is the buffer size that a default-constructed DeviceFacts carries, so
  // callers get a number even while the machine is stopped; TapFormatOf returns no format in that
  // case.
  return facts_ ? TapBufferFrames(tap, *facts_) : DeviceFacts{}.buffer_frames;
}

}  // namespace kestrune::platform
