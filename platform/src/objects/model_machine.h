// A machine whose audio objects are an ObjectModel and whose IOProcs run on IoDevices: the
// property and IOProc calls that every such machine answers alike. A machine derived from it
// hands its facts to the model and makes its devices' IO (IoDeviceFor); nothing else of the
// object space is its own code.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "config/machine_factory.h"
#include "faults/fault_switches.h"
#include "io/io_device.h"
#include "objects/object_model.h"

namespace kestrune::platform {

class ModelMachine : public WorldMachine {
 public:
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

 protected:
  // `taps_changed` runs under the machine's lock whenever a tap is made, changed or destroyed.
  ModelMachine(const FaultSwitches& faults, std::function<void()> taps_changed);

  // Under the machine's lock: whether it answers (it has a world, and whatever else it needs).
  virtual bool AnsweringLocked() const = 0;
  // A property was set (a tap's description, the one settable property), outside every lock.
  virtual void PropertySet(AudioObjectID object) { (void)object; }

  // The device's IO, made or rebuilt as needed (null with `*status` set when it cannot be); it
  // comes with a claim (IoDevice::Claim) that the caller releases once its IOProc call is made.
  // Called without the machine's lock.
  virtual std::shared_ptr<IoDevice> IoDeviceFor(AudioObjectID device, OSStatus* status) = 0;
  // Under the machine's lock: the device's IO of `shape`, claimed for the caller. The one made
  // before serves while it has that shape or is in use (it keeps the shape it started with); an
  // idle one whose facts changed is replaced by `make()`.
  std::shared_ptr<IoDevice> ClaimIoDeviceLocked(
      AudioObjectID device, const IoShape& shape,
      const std::function<std::shared_ptr<IoDevice>()>& make);
  // The device's IO if any IOProc call made it; null otherwise.
  std::shared_ptr<IoDevice> ExistingIoDevice(AudioObjectID device);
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
  PublishedChanges RepublishLocked();
  PublishedChanges UnpublishLocked();

  const FaultSwitches& faults_;
  // Guards what the derived machine holds, the devices' IO and the object model.
  std::mutex mutex_;
  std::map<AudioObjectID, std::shared_ptr<IoDevice>> io_devices_;
  ObjectModel model_;
  PublishedState published_;
};

}  // namespace kestrune::platform
