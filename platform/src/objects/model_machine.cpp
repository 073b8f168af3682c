/*
 * Answers a machine's audio object calls from an object model and runs its IOProcs on one IoDevice
 * per device id, both guarded by mutex_. Property calls go to the model, which takes that lock
 * itself, so they must be made without it. Tap and aggregate calls change records under the lock
 * and leave what may wait, such as making a feed, shutting down IO or dropping listeners, until it
 * is released. Creating and starting an IOProc claim an IoDevice through IoDeviceFor; stopping and
 * destroying use only one that exists.
 */
#include "objects/model_machine.h"

#include "objects/hosted_objects.h"
#include "objects/listeners.h"

namespace kestrune::platform {
namespace {

void FireSystem(AudioObjectPropertySelector selector) {
  TheListeners().Fire(kAudioObjectSystemObject,
                      {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

}  // namespace

// The model's callbacks run with mutex_ held, so they must not lock it. mutex_ and io_devices_ are
// declared before model_, so they are built before it and destroyed after it.
ModelMachine::ModelMachine(const FaultSwitches& faults)
    : faults_(faults),
      model_(mutex_, faults,
             {.device_running =
                  [this](AudioObjectID device) REQUIRES(mutex_) {
                    auto io = io_devices_.find(device);
                    return io != io_devices_.end() && io->second->IsRunning();
                  },
              .taps_changed = [this]() REQUIRES(mutex_) { TapsChangedLocked(); }}) {}

Boolean ModelMachine::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return SelfLockingModel().HasProperty(object, address);
}

OSStatus ModelMachine::IsPropertySettable(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          Boolean* out_settable) {
  return SelfLockingModel().IsPropertySettable(object, address, out_settable);
}

OSStatus ModelMachine::GetPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           UInt32 qualifier_size, const void* qualifier,
                                           UInt32* out_size) {
  return SelfLockingModel().GetPropertyDataSize(object, address, qualifier_size, qualifier,
                                                out_size);
}

OSStatus ModelMachine::GetPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier,
                                       UInt32* io_size, void* out_data) {
  return SelfLockingModel().GetPropertyData(object, address, qualifier_size, qualifier, io_size,
                                            out_data);
}

OSStatus ModelMachine::SetPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier, UInt32 size,
                                       const void* data) {
  const OSStatus status =
      SelfLockingModel().SetPropertyData(object, address, qualifier_size, qualifier, size, data);
  // The model has let go of the lock by now, so the hook may take it; a refused set does not reach
  // the hook.
  if (status == kAudioHardwareNoError) PropertySet(object);
  return status;
}

OSStatus ModelMachine::AddPropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           AudioObjectPropertyListenerProc proc,
                                           void* client_data) {
  return SelfLockingModel().AddPropertyListener(object, address, proc, client_data);
}

OSStatus ModelMachine::RemovePropertyListener(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerProc proc,
                                              void* client_data) {
  return SelfLockingModel().RemovePropertyListener(object, address, proc, client_data);
}

OSStatus ModelMachine::CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) {
  TapDescriptionObject* object = TapDescriptionObject::FromNative(description);
  if (object == nullptr || out_tap == nullptr) return kAudioHardwareIllegalOperationError;
  // Making a tap takes the lock twice, with the feed made in between, as Make may wait for a
  // server and would hold up the machine's other calls.
  std::unique_ptr<TapFeedMaking> feed;
  {
    LockGuard lock(mutex_);
    if (!AnsweringLocked()) return kAudioHardwareNotRunningError;
    if (auto fault = faults_.Check("tapCreate")) return *fault;
    const TapDescriptionSnapshot given = Snapshot(*object);
    TapRecord target;  // only its device
    if (given.has_device_uid) target.device_uid = given.device_uid;
    const MachineFacts* facts = model_.FactsLocked();
    feed = TapFeedLocked(given, facts != nullptr ? TappedDevice(target, *facts) : nullptr);
  }
  if (feed)
    if (OSStatus refused = feed->Make()) return refused;
  AudioObjectID id = 0;
  {
    LockGuard lock(mutex_);
    if (!AnsweringLocked()) return kAudioHardwareNotRunningError;  // lost meanwhile
    // KeepLocked needs the tap's id, so the record is added first and taken out again on refusal,
    // all in one hold of the lock: no other holder of it sees the failed tap.
    id = model_.AddTapLocked(TapRecordOf(object));
    if (OSStatus refused = feed ? feed->KeepLocked(id) : kAudioHardwareNoError) {
      model_.RemoveTapLocked(id);
      return refused;
    }
    TapsChangedLocked();
  }
  *out_tap = id;
  // The hook runs before the tap list change is queued, so it is done by the time a listener hears
  // of the tap.
  TapMade(id);
  FireSystem(kAudioHardwarePropertyTapList);
  return kAudioHardwareNoError;
}

OSStatus ModelMachine::DestroyProcessTap(AudioObjectID tap) {
  std::function<void()> end_feed;
  {
    LockGuard lock(mutex_);
    // An unknown tap is reported before the fault switch is asked. The switch counts only while
    // the machine answers; one that no longer does still lets its taps be destroyed.
    if (!model_.taps().contains(tap)) return kAudioHardwareBadObjectError;
    if (AnsweringLocked())
      if (auto fault = faults_.Check("tapDestroy")) return *fault;
    model_.RemoveTapLocked(tap);
    TapsChangedLocked();
    end_feed = DropTapFeedLocked(tap);
  }
  if (end_feed) end_feed();
  // Waits for a listener of this tap that is still running. That listener may be calling into the
  // machine, so the wait could deadlock under mutex_.
  TheListeners().RemoveObject(tap);
  FireSystem(kAudioHardwarePropertyTapList);
  return kAudioHardwareNoError;
}

OSStatus ModelMachine::CreateAggregateDevice(CFDictionaryRef description,
                                             AudioObjectID* out_device) {
  AggregateRecord aggregate;
  std::vector<std::string> tap_uids;
  if (OSStatus refused = AggregateRecordOf(description, &aggregate, &tap_uids)) return refused;
  // Read now, since the record is moved into the model before the notification is decided.
  const bool is_private = aggregate.is_private;
  // Gathered before the lock is taken, so that no provider's code runs under mutex_.
  std::vector<HostedDevice> hosted = HostedDevices();
  AudioObjectID id = 0;
  {
    LockGuard lock(mutex_);
    if (!AnsweringLocked()) return kAudioHardwareNotRunningError;
    if (auto fault = faults_.Check("aggregateCreate")) return *fault;
    if (OSStatus refused = model_.AddAggregateLocked(std::move(aggregate), tap_uids, hosted, &id))
      return refused;
  }
  *out_device = id;
  if (!is_private) FireSystem(kAudioHardwarePropertyDevices);
  return kAudioHardwareNoError;
}

OSStatus ModelMachine::DestroyAggregateDevice(AudioObjectID device) {
  std::shared_ptr<IoDevice> io;
  bool was_private = true;
  {
    LockGuard lock(mutex_);
    if (!model_.aggregates().contains(device)) return kAudioHardwareBadObjectError;
    if (AnsweringLocked())
      if (auto fault = faults_.Check("aggregateDestroy")) return *fault;
    model_.RemoveAggregateLocked(device, &was_private);
    // There is no entry if no IO was made for the device. Moving the pointer out keeps the
    // IoDevice alive past the erase, for its shutdown.
    if (auto found = io_devices_.find(device); found != io_devices_.end()) {
      io = std::move(found->second);
      io_devices_.erase(found);
    }
  }
  if (io) io->Shutdown();  // outside the machine's lock: its audio thread may be waiting for it
  TheListeners().RemoveObject(device);
  if (!was_private) FireSystem(kAudioHardwarePropertyDevices);
  return kAudioHardwareNoError;
}

std::shared_ptr<IoDevice> ModelMachine::ClaimIoDeviceLocked(
    AudioObjectID device, const IoShape& shape,
    const std::function<std::shared_ptr<IoDevice>()>& make) {
  // A first use inserts an empty entry, which the reference then fills from make(). make() must
  // return a device, since the result is claimed without a test. An IoDevice with procs is
  // returned even when its shape differs from `shape`, so callers must not assume they got the
  // shape they asked for.
  std::shared_ptr<IoDevice>& io = io_devices_[device];
  if (!io || (io->shape() != shape && !io->HasProcs())) io = make();
  io->Claim();
  return io;
}

std::shared_ptr<IoDevice> ModelMachine::ExistingIoDevice(AudioObjectID device) {
  LockGuard lock(mutex_);
  auto found = io_devices_.find(device);
  return found != io_devices_.end() ? found->second : nullptr;
}

OSStatus ModelMachine::CreateProcOn(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                    AudioDeviceIOProcID* out_id) {
  OSStatus status = kAudioHardwareNoError;
  std::shared_ptr<IoDevice> io = IoDeviceFor(device, &status);
  // A null device comes without a claim. From here on the claim is released whether or not the
  // IOProc was created.
  if (!io) return status;
  status = io->CreateProc(proc, client_data, out_id);
  io->Unclaim();
  return status;
}

OSStatus ModelMachine::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                      void* client_data, AudioDeviceIOProcID* out_id) {
  // The ProviderCall is a temporary that ends with this condition, so it delays RemoveProvider
  // only for the test. A hosted device is refused before the fault switch is asked.
  if (ProviderOf(device)) return kAudioHardwareUnsupportedOperationError;
  if (auto fault = faults_.Check("ioProcCreate")) return *fault;
  return CreateProcOn(device, proc, client_data, out_id);
}

OSStatus ModelMachine::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  // The shared pointer keeps the IoDevice alive through the call even if its aggregate is
  // destroyed meanwhile. A device without IO is reported as a bad object before the fault switch
  // is asked.
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  if (auto fault = faults_.Check("ioProcDestroy")) return *fault;
  return io->DestroyProc(id);
}

OSStatus ModelMachine::StartDevice(AudioObjectID device, AudioDeviceIOProcID id) {
  if (ProviderOf(device)) return kAudioHardwareUnsupportedOperationError;
  if (auto fault = faults_.Check("ioProcStart")) return *fault;
  OSStatus status = kAudioHardwareNoError;
  // This may make or rebuild the IO, unlike StopDevice, which looks only for an existing one;
  // judging the id is left to io->Start.
  std::shared_ptr<IoDevice> io = IoDeviceFor(device, &status);
  if (!io) return status;
  status = io->Start(id);
  io->Unclaim();
  return status;
}

OSStatus ModelMachine::StopDevice(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoDevice> io = ExistingIoDevice(device);
  if (!io) return kAudioHardwareBadObjectError;
  if (auto fault = faults_.Check("ioProcStop")) return *fault;
  return io->Stop(id);
}

ModelMachine::PublishedChanges ModelMachine::RepublishLocked() {
  // A braced list is evaluated left to right: the old state is copied, PublishLocked then works
  // out the new one from it, and only after that are the ids read from the table.
  PublishedChanges changes{published_, model_.PublishLocked(published_),
                           model_.table().device_ids()};
  published_ = changes.after;
  return changes;
}

void ModelMachine::Republish() {
  PublishedChanges changes;
  {
    LockGuard lock(mutex_);
    if (!AnsweringLocked()) return;
    changes = RepublishLocked();
    RepublishedLocked();
  }
  changes.Fire();
}

std::optional<EngineDevice> ModelMachine::EngineDeviceOf(AudioObjectID device) {
  LockGuard lock(mutex_);
  if (!AnsweringLocked() || !model_.FactsLocked()) return std::nullopt;
  std::optional<ObjectRef> ref = model_.ResolveLocked(device);
  if (!ref || ref->kind != ObjectRef::Kind::kDevice) return std::nullopt;
  const DeviceFacts* facts = model_.FactsLocked()->FindDevice(ref->uid);
  if (facts == nullptr) return std::nullopt;
  EngineDevice info;
  info.uid = facts->uid;
  info.has_input = facts->input.has_value();
  info.has_output = facts->output.has_value();
  if (facts->output) info.output_rate = facts->output->rate;
  return info;
}

AudioObjectID ModelMachine::DefaultDevice(bool input) {
  LockGuard lock(mutex_);
  if (!AnsweringLocked()) return kAudioObjectUnknown;
  return model_.DefaultDeviceLocked(input);
}

VoiceModelSpec ModelMachine::VoiceModel() {
  LockGuard lock(mutex_);
  const MachineSettings* settings = SettingsLocked();
  return settings ? settings->voice_model : VoiceModelSpec{};
}

ModelMachine::PublishedChanges ModelMachine::UnpublishLocked() {
  // The ids still come from the model's table, so the changes can name devices that are no longer
  // published. Nothing is fired here; the caller does that once the lock is released.
  PublishedChanges changes{published_, PublishedState{}, model_.table().device_ids()};
  published_ = PublishedState{};
  return changes;
}

}  // namespace kestrune::platform
