// A machine whose audio objects are an ObjectModel and whose IOProcs run on IoDevices: the
// property and IOProc calls that every such machine answers alike. A machine derived from it
// hands its facts to the model and makes its devices' IO (IoDeviceFor); nothing else of the
// object space is its own code.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <map>
#include <memory>

#include "faults/fault_switches.h"
#include "io/io_device.h"
#include "kestrune_common/annotated_mutex.h"
#include "machine/machine.h"
#include "objects/machine_settings.h"
#include "objects/object_model.h"

namespace kestrune::platform {

class ModelMachine : public Machine {
 public:
  // A machine's own part of a tap being made (the live machine's feed on the server).
  class TapFeedMaking {
   public:
    virtual ~TapFeedMaking() = default;
    // Outside the machine's lock (it may wait for a server): noErr, or why no tap can be made.
    virtual OSStatus Make() = 0;
    // Under the lock, the tap just added as `tap`: keeps the feed, or fails (the machine changed
    // meanwhile) and the tap goes again.
    virtual OSStatus KeepLocked(AudioObjectID tap) = 0;
  };

  Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) final;
  OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Boolean* out_settable) final;
  OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32 qualifier_size, const void* qualifier,
                               UInt32* out_size) final;
  OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                           void* out_data) final;
  OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32 size,
                           const void* data) final;
  OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* client_data) final;
  OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* client_data) final;

  // Process taps, each call behind its fault switch: the records are the model's; a machine adds
  // a feed of its own through the tap hooks below. Destroying one ends its feed first.
  OSStatus CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) final;
  OSStatus DestroyProcessTap(AudioObjectID tap) final;

  // Aggregate devices around a tap (one at most), each call behind its fault switch; destroying
  // one ends its IO first.
  OSStatus CreateAggregateDevice(CFDictionaryRef description, AudioObjectID* out_device) final;
  OSStatus DestroyAggregateDevice(AudioObjectID device) final;

  // The IOProc calls, each behind its fault switch; hosted devices run no IOProcs here.
  OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                          AudioDeviceIOProcID* out_id) final;
  OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) final;
  OSStatus StartDevice(AudioObjectID device, AudioDeviceIOProcID id) final;
  OSStatus StopDevice(AudioObjectID device, AudioDeviceIOProcID id) final;

  // For the engine, from the model's facts: a device of the machine's own (none for an unknown
  // id, a hosted or aggregate device, or a machine not answering), and the default devices.
  std::optional<EngineDevice> EngineDeviceOf(AudioObjectID device) final;
  AudioObjectID DefaultDevice(bool input) final;
  // The world's voice model; the default one while the machine has no world.
  VoiceModelSpec VoiceModel() final;

 protected:
  explicit ModelMachine(const FaultSwitches& faults);

  // Under the machine's lock: whether it answers (it has a world, and whatever else it needs).
  virtual bool AnsweringLocked() const REQUIRES(mutex_) = 0;
  // Under the machine's lock: what it took from its world besides its own description (null
  // while it has no world).
  virtual const MachineSettings* SettingsLocked() const REQUIRES(mutex_) = 0;
  // A property was set (a tap's description, the one settable property), outside every lock.
  virtual void PropertySet(AudioObjectID object) { (void)object; }
  // Under the machine's lock, once what it publishes was taken anew (Republish).
  virtual void RepublishedLocked() REQUIRES(mutex_) {}
  // Under the machine's lock, whenever a tap is made, changed or destroyed.
  virtual void TapsChangedLocked() REQUIRES(mutex_) {}

  // Under the lock, before a tap of `given` is made on `tapped` (its device's facts; null when
  // none): the feed to make, or null when the machine keeps nothing of its own for a tap.
  virtual std::unique_ptr<TapFeedMaking> TapFeedLocked(const TapDescriptionSnapshot& given,
                                                       const DeviceFacts* tapped) REQUIRES(mutex_) {
    (void)given;
    (void)tapped;
    return nullptr;
  }
  // Under the lock, as a tap's record goes: what ends the machine's own part of it, run outside
  // the lock before the destroy returns (empty: nothing).
  virtual std::function<void()> DropTapFeedLocked(AudioObjectID tap) REQUIRES(mutex_) {
    (void)tap;
    return {};
  }
  // Outside the lock, once a tap was made.
  virtual void TapMade(AudioObjectID tap) { (void)tap; }

  // The device's IO, made or rebuilt as needed (null with `*status` set when it cannot be); it
  // comes with a claim (IoDevice::Claim) that the caller releases once its IOProc call is made.
  // Called without the machine's lock.
  virtual std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status) = 0;
  // Under the machine's lock: the device's IO of `shape`, claimed for the caller. The one made
  // before serves while it has that shape or is in use (it keeps the shape it started with); an
  // idle one whose facts changed is replaced by `make()`.
  std::shared_ptr<IoDevice> ClaimIoDeviceLocked(
      AudioObjectID device, const IoShape& shape,
      const std::function<std::shared_ptr<IoDevice>()>& make) REQUIRES(mutex_);
  // The device's IO if any IOProc call made it; null otherwise.
  std::shared_ptr<IoDevice> ExistingIoDevice(AudioObjectID device) EXCLUDES(mutex_);
  // Creates an IOProc on the device that no fault switch concerns (an engine port's).
  OSStatus CreateProcOn(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                        AudioDeviceIOProcID* out_id);

  // What changed in what the machine published, for listeners fired once the lock is let go.
  struct PublishedChanges {
    PublishedState before;
    PublishedState after;
    std::map<std::string, AudioObjectID> device_ids;
    void Fire() const { FireChanges(before, after, device_ids); }
  };
  // Under the machine's lock: publishes the model's state as it is now, or nothing (the machine
  // answers nothing any more, so everything it published has changed).
  PublishedChanges RepublishLocked() REQUIRES(mutex_);
  PublishedChanges UnpublishLocked() REQUIRES(mutex_);
  // Publishes the model's state, while the machine answers, and fires the listeners of what
  // changed once the lock is let go.
  void Republish() EXCLUDES(mutex_);

  const FaultSwitches& faults_;
  // Guards what the derived machine holds, the devices' IO and the object model.
  Mutex mutex_;
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io_devices_ GUARDED_BY(mutex_);
  // The model knows this lock by a reference of its own; the analysis cannot tell the two names
  // are one lock, so the machine's uses of the model are checked against this name.
  ObjectModel model_ GUARDED_BY(mutex_);
  PublishedState published_ GUARDED_BY(mutex_);

 private:
  // The model's property calls take the machine's lock themselves, under the model's name for it.
  ObjectModel& SelfLockingModel() NO_THREAD_SAFETY_ANALYSIS { return model_; }
};

}  // namespace kestrune::platform
