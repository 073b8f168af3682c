// Each kind of object's properties, as data: per kind its base class and class, and a row per
// property (selector, the scopes it answers in, its setter when it is settable, the getter of its
// value, and for devices which change of the machine's facts announces it).
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <span>
#include <vector>

#include "objects/machine_facts.h"
#include "objects/object_provider.h"
#include "objects/object_table.h"
#include "objects/property_answer.h"
#include "objects/property_fault.h"

namespace kestrune::platform {

class ObjectModel;

// One property call as a getter sees it.
struct PropertyQuery {
  AudioObjectID object;
  const ObjectRef& ref;
  const AudioObjectPropertyAddress& address;
  UInt32 qualifier_size;
  const void* qualifier;
  PropertyCall call;
  const MachineFacts& facts;
  const std::vector<HostedDevice>& hosted;  // the system object's queries only

  // Whether the call reads the value (so a qualifier it needs must be there).
  bool Reads() const { return call != PropertyCall::kHas && call != PropertyCall::kExists; }
  bool InputScope() const { return address.mScope == kAudioObjectPropertyScopeInput; }
  bool OutputScope() const { return address.mScope == kAudioObjectPropertyScopeOutput; }
};

// The scopes a property answers in.
enum ScopeSet : unsigned {
  kGlobalScope = 1u << 0,
  kInputScope = 1u << 1,
  kOutputScope = 1u << 2,
  kOtherScopes = 1u << 3,  // play-through, the wildcard, and any other
  kEveryScope = kGlobalScope | kInputScope | kOutputScope | kOtherScopes,
};

// Sets the answer's value or its error. Runs with the machine's lock held.
using PropertyGetter = void (*)(ObjectModel& model, const PropertyQuery& query,
                                PropertyAnswer& answer);

// Sets the property from the caller's data, with the machine's lock held; the model announces a
// successful set to the property's listeners afterwards.
using PropertySetter = OSStatus (*)(ObjectModel& model, AudioObjectID object, UInt32 size,
                                    const void* data);

// The scopes (a ScopeSet of kGlobalScope, kInputScope, kOutputScope) in which a device's property
// changed between two sets of its facts; 0 when it did not.
using DeviceChange = unsigned (*)(const DeviceFacts& was, const DeviceFacts& now);

struct PropertyRow {
  AudioObjectPropertySelector selector;
  unsigned scopes;
  PropertySetter set;  // null: not settable
  PropertyGetter get;
  DeviceChange changed = nullptr;  // devices only; null: never announced
};

struct ObjectKindTable {
  ObjectKind kind;
  AudioClassID base_class;
  AudioClassID class_id;
  std::span<const PropertyRow> rows;
};

const ObjectKindTable& KindTable(ObjectKind kind);
// The row of a property of that kind in that scope; null when the kind has no such property.
const PropertyRow* FindProperty(ObjectKind kind, const AudioObjectPropertyAddress& address);

}  // namespace kestrune::platform
