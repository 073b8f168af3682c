// The audio objects of a machine, made from the plain facts it supplies: the object table, the
// taps and aggregate devices, and the one path every property call takes (the hosted object's
// provider, or: the object, its property fault, the kind's property table, the getter, the
// answer's packing).
//
// Locking: the model is guarded by its machine's lock, which it is given. The property calls
// take that lock themselves and call providers and listeners only with it released; every
// method named ...Locked needs it held. The compiler checks that on the machine's side (the
// machine's model is GUARDED_BY its lock), not here: the model knows the lock only by a
// reference, a second name the analysis cannot match with the machine's.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "faults/fault_switches.h"
#include "kestrune_common/annotated_mutex.h"
#include "objects/machine_facts.h"
#include "objects/object_provider.h"
#include "objects/object_table.h"
#include "objects/property_answer.h"
#include "objects/property_fault.h"
#include "objects/property_tables.h"
#include "objects/published_state.h"
#include "objects/tap_records.h"

namespace kestrune::platform {

class ObjectModel {
 public:
  // What the model asks of its machine, with the machine's lock held.
  struct Hooks {
    // Whether a device's IO runs (kAudioDevicePropertyDeviceIsRunning).
    std::function<bool(AudioObjectID device)> device_running;
    // A tap's description was set: what the machine derived from its taps is stale.
    std::function<void()> taps_changed;
  };

  ObjectModel(Mutex& machine_lock, const FaultSwitches& switches, Hooks hooks);
  ~ObjectModel();  // gives back the taps' descriptions
  ObjectModel(const ObjectModel&) = delete;
  ObjectModel& operator=(const ObjectModel&) = delete;

  // The property calls of the machine interface.
  Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Boolean* out_settable);
  OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
  OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                           void* out_data);
  OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32 qualifier_size, const void* qualifier, UInt32 size,
                           const void* data);
  OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerProc proc, void* client_data);
  OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc proc, void* client_data);

  // The machine's facts from now on; null: the machine is not running (every call fails).
  void SetFactsLocked(std::shared_ptr<const MachineFacts> facts);
  const MachineFacts* FactsLocked() const { return facts_.get(); }
  // The property faults from now on, counted afresh.
  void SetPropertyFaultsLocked(std::vector<PropertyFault> faults);

  // What an id stands for while it exists in the current facts (none for the system object).
  std::optional<ObjectRef> ResolveLocked(AudioObjectID object);
  // The device list: the machine's devices, public aggregate devices, hosted devices, fillers.
  std::vector<AudioObjectID> DeviceListLocked(const std::vector<HostedDevice>& hosted);
  // The process object list: the listed processes, then fillers.
  std::vector<AudioObjectID> ProcessListLocked();
  AudioObjectID FindDeviceByUidLocked(const std::string& uid,
                                      const std::vector<HostedDevice>& hosted);
  // The default device of one direction (0: none).
  AudioObjectID DefaultDeviceLocked(bool input);
  // The state whose change fires listeners, as of now (`last` while not running).
  PublishedState PublishLocked(const PublishedState& last);

  // Enters a new tap (its record holds the retained description) under a new id.
  AudioObjectID AddTapLocked(TapRecord tap);
  // Drops a tap and gives back its description; false when there is no such tap.
  bool RemoveTapLocked(AudioObjectID tap);
  // Enters an aggregate device (and its input stream) around the tap of `tap_uids` (none or
  // one); refuses a UID already taken and a tap that does not exist.
  OSStatus AddAggregateLocked(AggregateRecord aggregate, const std::vector<std::string>& tap_uids,
                              const std::vector<HostedDevice>& hosted, AudioObjectID* out_id);
  // Drops an aggregate device; false when there is no such device. `out_is_private`: whether it
  // was private (a public one leaves the device list).
  bool RemoveAggregateLocked(AudioObjectID device, bool* out_is_private);
  // The setter of a tap's description (the property tables' one setter): a CATapDescription*.
  OSStatus SetTapDescriptionLocked(AudioObjectID tap, UInt32 size, const void* data);

  std::optional<StreamFormat> TapFormatOf(const TapRecord& tap) const;
  UInt32 TapBufferFramesOf(const TapRecord& tap) const;
  bool DeviceRunning(AudioObjectID device) const { return hooks_.device_running(device); }
  const FaultSwitches& switches() const { return switches_; }

  ObjectTable& table() { return table_; }
  std::map<AudioObjectID, TapRecord>& taps() { return taps_; }
  std::map<AudioObjectID, AggregateRecord>& aggregates() { return aggregates_; }

 private:
  // The one path of every property call: the object, its fault, its row, the getter. `row` is
  // set when the property exists. Lookup retains an object in the answer for the caller;
  // LookupLocked does not (the object stays while the lock is held).
  PropertyAnswer Lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                        UInt32 qualifier_size, const void* qualifier, PropertyCall call,
                        const PropertyRow** row = nullptr);
  PropertyAnswer LookupLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              UInt32 qualifier_size, const void* qualifier, PropertyCall call,
                              const std::vector<HostedDevice>& hosted, const PropertyRow** row);
  std::optional<FaultTarget> FaultTargetOf(const ObjectRef& ref) const;
  bool ProcessListed(const ProcessFacts& process) const;
  // The data of kAudioHardwarePropertyDeviceForUID: a translation answered in place.
  OSStatus TranslateInPlace(const AudioObjectPropertyAddress& address, UInt32 size, void* data);

  Mutex& lock_;
  const FaultSwitches& switches_;
  Hooks hooks_;
  std::shared_ptr<const MachineFacts> facts_;
  PropertyFaults faults_;
  ObjectTable table_;
  std::map<AudioObjectID, TapRecord> taps_;
  std::map<AudioObjectID, AggregateRecord> aggregates_;
};

}  // namespace kestrune::platform
