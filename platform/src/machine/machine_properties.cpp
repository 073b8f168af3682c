// The simulated machine's property calls: the system object, devices, streams, process objects,
// taps and aggregate devices. Calls on hosted objects go to their provider.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cf/cf_types.h"
#include "machine/hosted_objects.h"
#include "machine/listeners.h"
#include "machine/simulated_machine.h"
#include "machine/stream_format.h"

namespace kestrune::platform {
namespace {

using Answer = std::vector<unsigned char>;

// The byte count becomes the size reported to callers, so the type of the value matters: UInt32{1}
// answers 4 bytes and Float64{48000} answers 8. That is why constants are cast to the property's
// own type before they are passed in.
template <typename T>
void Put(std::vector<unsigned char>& bytes, const T& value) {
  bytes.resize(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
}

// Replaces the bytes with the packed elements, so three AudioObjectIDs become 12 bytes. An empty
// list leaves zero bytes, which is a valid answer and not an error.
template <typename T>
void PutList(std::vector<unsigned char>& bytes, const std::vector<T>& values) {
  const auto* first = reinterpret_cast<const unsigned char*>(values.data());
  bytes.assign(first, first + values.size() * sizeof(T));
}

// The stream configuration of one scope: one buffer per interleaved stream, or one per channel.
std::vector<unsigned char> StreamConfiguration(const std::optional<StreamSpec>& stream) {
  const bool separate = stream && stream->layout != BufferLayout::kInterleaved;
  // For two channels, an interleaved stream gives one buffer of 2 channels, and any other layout
  // gives two buffers of 1 channel each. No stream gives zero buffers.
  const UInt32 buffers = !stream ? 0 : (separate ? stream->channels : 1);
  // AudioBufferList already contains one AudioBuffer, so the size is counted from the offset of
  // mBuffers instead of sizeof. On a 64-bit platform two buffers take 8 + 2 * 16 = 40 bytes, and
  // zero buffers leave just the 8-byte head.
  std::vector<unsigned char> bytes(offsetof(AudioBufferList, mBuffers) +
                                   buffers * sizeof(AudioBuffer));
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  list->mNumberBuffers = buffers;
  for (UInt32 b = 0; b < buffers; ++b) {
    // Only the layout is described, hence no data size and no data pointer. Reading stream here is
    // valid because the loop body runs only when there is a stream.
    AudioBuffer buffer{separate ? 1u : stream->channels, 0, nullptr};
    std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof(AudioBuffer),
                &buffer, sizeof buffer);
  }
  return bytes;
}

bool ScopeIs(const AudioObjectPropertyAddress& address, AudioObjectPropertyScope scope) {
  return address.mScope == scope;
}

// True means the qualifier cannot be used, being null or of the wrong size; callers turn that into
// a bad-size error before they read through the pointer.
bool NeedsQualifier(UInt32 size, const void* qualifier, UInt32 wanted) {
  return qualifier == nullptr || size != wanted;
}

// Gives back the reference an answer holds when it is not handed to the caller.
template <typename A>
void Drop(A& answer) {
  if (answer.object != nullptr) CFRelease(answer.object);
  // Clearing the pointer keeps a second Drop from releasing the same reference twice.
  answer.object = nullptr;
}

}  // namespace

// Finds the name or pid by which the world's fault list addresses the object, then returns the
// error of the first listed fault that matches and has reached its call number. Streams, taps and
// filler processes have no such name and never fail here. Needs mutex_ held and a loaded world,
// since world_ is read without a check.
std::optional<OSStatus> SimulatedMachine::PropertyFaultLocked(
    AudioObjectID object, const ObjectRef* ref, const AudioObjectPropertyAddress& address,
    Purpose purpose, bool set) {
  std::string name;
  // Stays 0 for objects addressed by name, and the match below uses that to choose between
  // comparing pids and comparing names.
  pid_t process = 0;
  if (object == kAudioObjectSystemObject)
    name = "system";
  else if (ref != nullptr && ref->kind == ObjectRef::Kind::kAggregate)
    name = aggregates_[object].uid;
  else if (ref != nullptr &&
           (ref->kind == ObjectRef::Kind::kDevice || ref->kind == ObjectRef::Kind::kFillerDevice))
    name = ref->uid;
  else if (ref != nullptr && ref->kind == ObjectRef::Kind::kProcess)
    process = ref->pid;
  else
    return std::nullopt;
  // The counts are indexed by position in one world's fault list. After a change of world the same
  // index can mean another fault, so counting starts again.
  if (fault_calls_.world != world_) fault_calls_ = {world_, {}};
  // Gives each fault a counter starting at 0. On later calls with the same world the size already
  // fits and the counts are kept.
  fault_calls_.counts.resize(world_->property_faults.size(), 0);
  for (size_t index = 0; index < world_->property_faults.size(); ++index) {
    const PropertyFault& fault = world_->property_faults[index];
    // For a process object the pids must be equal. For a named object the fault must have no pid
    // and must carry that name, so a fault with a pid never hits a device, even if its object
    // field matches.
    if (process != 0 ? fault.process != process : fault.process != 0 || fault.object != name)
      continue;
    if (fault.selector != address.mSelector &&
        fault.selector != kAudioObjectPropertySelectorWildcard)
      continue;
    // Wildcards are honoured on the fault's side; a wildcard scope in the caller's address matches
    // only a fault that has the wildcard too. The element is not compared at all.
    if (fault.scope != kAudioObjectPropertyScopeWildcard && fault.scope != address.mScope) continue;
    using Call = PropertyFault::Call;
    bool applies = false;
    switch (fault.call) {
      case Call::kAll:
        // Covers size, data and set calls but leaves existence checks alone, so an object with
        // such a fault still reports that it has the property.
        applies = (purpose != Purpose::kHas && purpose != Purpose::kExists) || set;
        break;
      case Call::kHas:
        applies = !set && purpose == Purpose::kHas;
        break;
      case Call::kSize:
        applies = !set && purpose == Purpose::kSize;
        break;
      case Call::kData:
        // The test of set is needed because SetPropertyData also passes Purpose::kData; without it
        // a fault meant for reads would hit writes and use up their count.
        applies = !set && purpose == Purpose::kData;
        break;
      case Call::kSet:
        applies = set;
        break;
    }
    // Calls before the n-th that matches pass: a caller may read a property once fine and fail
    // on a later read.
    if (applies && ++fault_calls_.counts[index] >= fault.from_call) return fault.error;
  }
  return std::nullopt;
}

// Takes mutex_ itself, so callers call it before taking their own lock. If the answer carries an
// object, it comes with one extra reference, which the caller must either release with Drop or
// hand on.
SimulatedMachine::Answer SimulatedMachine::Lookup(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  UInt32 qualifier_size, const void* qualifier,
                                                  Purpose purpose) {
  std::vector<HostedDevice> hosted;
  // Fetched before mutex_ is taken, and just for the system object, whose device list and UID
  // translation are the users of it.
  if (object == kAudioObjectSystemObject) hosted = HostedDevices();
  std::lock_guard lock(mutex_);
  Answer answer = LookupLocked(object, address, qualifier_size, qualifier, purpose, hosted);
  // An object handed out must not go away between this lock and the caller's use of it.
  if (answer.object != nullptr) CFRetain(answer.object);
  return answer;
}

// The order of checks decides which error wins: no world, then an unknown object, then an injected
// fault, then the property itself. An injected fault therefore also hides the unknown-property
// error of a selector the object does not support.
SimulatedMachine::Answer SimulatedMachine::LookupLocked(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        UInt32 qualifier_size,
                                                        const void* qualifier, Purpose purpose,
                                                        const std::vector<HostedDevice>& hosted) {
  Answer answer;
  if (!world_) {
    answer.status = kAudioHardwareNotRunningError;
    return answer;
  }
  std::optional<ObjectRef> ref;
  if (object != kAudioObjectSystemObject) {
    ref = ResolveLocked(object);
    if (!ref) {
      answer.status = kAudioHardwareBadObjectError;
      return answer;
    }
  }
  if (auto fault = PropertyFaultLocked(object, ref ? &*ref : nullptr, address, purpose, false)) {
    answer.status = *fault;
    return answer;
  }
  // Without a ref this can only be the system object, as any other unresolved id has returned
  // above.
  if (!ref) return SystemProperty(address, qualifier_size, qualifier, purpose, hosted);
  switch (ref->kind) {
    case ObjectRef::Kind::kDevice:
    case ObjectRef::Kind::kFillerDevice:
      return DeviceProperty(object, *ref, address);
    case ObjectRef::Kind::kStream:
    case ObjectRef::Kind::kAggregateStream:
      return StreamProperty(object, *ref, address);
    case ObjectRef::Kind::kProcess:
    case ObjectRef::Kind::kFillerProcess:
      return ProcessProperty(object, *ref, address);
    case ObjectRef::Kind::kTap:
      return TapProperty(object, address);
    case ObjectRef::Kind::kAggregate:
      return AggregateProperty(object, address);
  }
  answer.status = kAudioHardwareUnknownPropertyError;
  return answer;
}

SimulatedMachine::Answer SimulatedMachine::SystemProperty(const AudioObjectPropertyAddress& address,
                                                          UInt32 qualifier_size,
                                                          const void* qualifier, Purpose purpose,
                                                          const std::vector<HostedDevice>& hosted) {
  Answer a;
  // HasProperty passes no qualifier, so the translation selectors must not insist on one there;
  // otherwise they would be reported as unsupported. Size calls, like data calls, do need it.
  const bool check_qualifier = purpose != Purpose::kHas && purpose != Purpose::kExists;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      Put(a.bytes, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioSystemObjectClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, static_cast<AudioObjectID>(kAudioObjectUnknown));
      break;
    case kAudioObjectPropertyName:
      a.is_string = true;
      a.text = "Kestrune Simulated Machine";
      break;
    case kAudioHardwarePropertyDevices:
    case kAudioObjectPropertyOwnedObjects:
      PutList(a.bytes, DeviceListLocked(hosted));
      // A nonzero unit marks the answer as a list. GetPropertyData may then cut it to as many
      // whole elements as fit, where a fixed-size value would be refused.
      a.unit = sizeof(AudioObjectID);
      break;
    case kAudioHardwarePropertyDefaultInputDevice:
      // A world without a default input answers id 0 with no error, so callers must test the id
      // and not just the status.
      Put(a.bytes,
          world_->default_input.empty() ? AudioObjectID{0} : DeviceIdLocked(world_->default_input));
      break;
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      Put(a.bytes, world_->default_output.empty() ? AudioObjectID{0}
                                                  : DeviceIdLocked(world_->default_output));
      break;
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyTranslateUIDToTap: {
      if (check_qualifier && NeedsQualifier(qualifier_size, qualifier, sizeof(CFStringRef))) {
        a.status = kAudioHardwareBadPropertySizeError;
        break;
      }
      AudioObjectID found = kAudioObjectUnknown;
      if (check_qualifier) {
        // The qualifier points to a string reference, not to the string's characters, which is why
        // the expected size is that of a CFStringRef.
        CFStringRef uid = *static_cast<const CFStringRef*>(qualifier);
        // The type is checked before uid->utf8 is read, because a caller can put a reference to
        // any other CF object in the qualifier.
        if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID()) {
          a.status = kAudioHardwareIllegalOperationError;
          break;
        }
        if (address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
          found = FindDeviceByUidLocked(uid->utf8, hosted);
        } else {
          for (const auto& [id, tap] : taps_)
            if (tap.uuid == uid->utf8) found = id;
        }
      }
      // A UID that matches nothing still succeeds, with kAudioObjectUnknown as the answer.
      // Existence checks end here too, without having searched.
      Put(a.bytes, found);
      break;
    }
    // The zeroed translation gives a size call its answer and shows that the property exists.
    case kAudioHardwarePropertyDeviceForUID:
      // Data is an AudioValueTranslation; GetPropertyData answers it in place.
      Put(a.bytes, AudioValueTranslation{});
      break;
    case kAudioHardwarePropertyProcessObjectList: {
      // The injected fault fails size and data calls, while an existence check still reports the
      // list as present.
      if (auto fault = faults_.Check("processList");
          fault && purpose != Purpose::kHas && purpose != Purpose::kExists) {
        a.status = *fault;
        break;
      }
      PutList(a.bytes, ProcessListLocked());
      a.unit = sizeof(AudioObjectID);
      break;
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (check_qualifier && NeedsQualifier(qualifier_size, qualifier, sizeof(pid_t))) {
        a.status = kAudioHardwareBadPropertySizeError;
        break;
      }
      AudioObjectID found = kAudioObjectUnknown;
      if (check_qualifier) {
        pid_t pid = 0;
        // Copied out byte by byte, since nothing guarantees that the caller's qualifier is aligned
        // for a pid_t.
        std::memcpy(&pid, qualifier, sizeof pid);
        std::vector<AudioObjectID> live = ProcessListLocked();
        auto known = process_ids_.find(pid);
        // Having an id in process_ids_ is not enough: the id must also be in the current process
        // list. A pid known from before that is not listed now translates to kAudioObjectUnknown.
        if (known != process_ids_.end() &&
            std::find(live.begin(), live.end(), known->second) != live.end())
          found = known->second;
      }
      Put(a.bytes, found);
      break;
    }
    case kAudioHardwarePropertyTapList: {
      std::vector<AudioObjectID> ids;
      for (const auto& [id, tap] : taps_) ids.push_back(id);
      PutList(a.bytes, ids);
      a.unit = sizeof(AudioObjectID);
      break;
    }
    case kAudioHardwarePropertyPlugInList:
    case kAudioHardwarePropertyBoxList:
    case kAudioHardwarePropertyClockDeviceList:
      // No bytes are put, so these lists exist but are empty: the size is 0 and the status is no
      // error.
      a.unit = sizeof(AudioObjectID);
      break;
    default:
      // This status is also what makes HasProperty answer false, so a new selector becomes visible
      // as soon as it has a case here.
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

SimulatedMachine::Answer SimulatedMachine::DeviceProperty(
    AudioObjectID object, const ObjectRef& ref, const AudioObjectPropertyAddress& address) {
  // Declared at function level because device and the scoped stream below may refer into it until
  // the answer is complete.
  DeviceSpec filler;
  const DeviceSpec* device = world_->FindDevice(ref.uid);
  if (ref.kind == ObjectRef::Kind::kFillerDevice) {
    filler.uid = ref.uid;
    // Takes what follows the last dash, so a uid ending in "-12" is named "Filler 12". Without a
    // dash, rfind gives npos, npos + 1 wraps to 0, and the whole uid is used.
    filler.name = "Filler " + ref.uid.substr(ref.uid.rfind('-') + 1);
    filler.output = StreamSpec{};
    device = &filler;
  }
  Answer a;
  const bool input_scope = ScopeIs(address, kAudioObjectPropertyScopeInput);
  const bool output_scope = ScopeIs(address, kAudioObjectPropertyScopeOutput);
  // The stream a scoped query means; the global scope means the output, else the input.
  const std::optional<StreamSpec>& scoped =
      input_scope ? device->input
                  : (output_scope || device->output ? device->output : device->input);
  // The global scope lists both streams, input first, while a directional scope leaves out the
  // other side. A filler device lists no streams, although it has an output spec from which its
  // rate and format are answered.
  auto streams = [&] {
    std::vector<AudioObjectID> ids;
    if (device->input && !output_scope && ref.kind == ObjectRef::Kind::kDevice)
      ids.push_back(StreamIdLocked(device->uid, true));
    if (device->output && !input_scope && ref.kind == ObjectRef::Kind::kDevice)
      ids.push_back(StreamIdLocked(device->uid, false));
    return ids;
  };
  // A device with no entry in io_devices_ has had no IO made for it and counts as not running.
  bool running = false;
  if (auto io = io_devices_.find(object); io != io_devices_.end())
    running = io->second->IsRunning();
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      Put(a.bytes, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioDeviceClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, static_cast<AudioObjectID>(kAudioObjectSystemObject));
      break;
    case kAudioObjectPropertyName:
      a.is_string = true;
      a.text = device->name;
      break;
    case kAudioObjectPropertyManufacturer:
      a.is_string = true;
      a.text = "Kestrune Simulated Machine";
      break;
    case kAudioDevicePropertyDeviceUID:
      a.is_string = true;
      a.text = device->uid;
      break;
    case kAudioDevicePropertyModelUID:
      a.is_string = true;
      a.text = device->uid + ".model";
      break;
    case kAudioDevicePropertyTransportType:
      Put(a.bytes, device->transport);
      break;
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      Put(a.bytes, UInt32{1});
      break;
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
      // Both running selectors give the state of this machine's own IoDevice, so here "somewhere"
      // adds no other users of the device.
      Put(a.bytes, UInt32{running ? 1u : 0u});
      break;
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyClockDomain:
      Put(a.bytes, UInt32{0});
      break;
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects:
      PutList(a.bytes, streams());
      a.unit = sizeof(AudioObjectID);
      break;
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyRelatedDevices:
      // The control list is left empty, whereas the related devices name the device itself.
      a.unit = sizeof(AudioObjectID);
      if (address.mSelector == kAudioDevicePropertyRelatedDevices)
        PutList(a.bytes, std::vector{object});
      break;
    case kAudioDevicePropertyNominalSampleRate:
      // Unset when the asked direction has no stream, such as the output scope of a device with
      // just an input. The property then counts as unknown in that scope, and HasProperty answers
      // false for it.
      if (!scoped) {
        a.status = kAudioHardwareUnknownPropertyError;
        break;
      }
      Put(a.bytes, Float64{scoped->rate});
      break;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      if (!scoped) {
        a.status = kAudioHardwareUnknownPropertyError;
        break;
      }
      // The spec holds a single rate, so the list has one range whose ends are equal, for example
      // 48000 to 48000.
      PutList(a.bytes, std::vector{AudioValueRange{scoped->rate, scoped->rate}});
      a.unit = sizeof(AudioValueRange);
      break;
    case kAudioDevicePropertyBufferFrameSize:
      Put(a.bytes, UInt32{device->buffer_frames});
      break;
    case kAudioDevicePropertyBufferFrameSizeRange:
      // Minimum and maximum are the same, which tells callers that the buffer size is fixed.
      Put(a.bytes, AudioValueRange{static_cast<Float64>(device->buffer_frames),
                                   static_cast<Float64>(device->buffer_frames)});
      break;
    case kAudioDevicePropertyStreamFormat:
      if (!scoped) {
        a.status = kAudioHardwareUnknownPropertyError;
        break;
      }
      Put(a.bytes, DescribeStream(*scoped));
      break;
    case kAudioDevicePropertyStreamConfiguration:
      // Needs no check for a stream: a direction without one is answered with zero buffers, which
      // is how a caller learns that the device has no channels there. The other stream properties
      // give an error instead.
      a.bytes = StreamConfiguration(input_scope    ? device->input
                                    : output_scope ? device->output
                                                   : scoped);
      break;
    case kAudioDevicePropertyPreferredChannelsForStereo:
      // Channel numbers start at 1, so this means the first channel for left and the second for
      // right.
      Put(a.bytes, std::array<UInt32, 2>{1, 2});
      break;
    default:
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

SimulatedMachine::Answer SimulatedMachine::StreamProperty(
    AudioObjectID, const ObjectRef& ref, const AudioObjectPropertyAddress& address) {
  std::optional<StreamSpec> stream;
  AudioObjectID owner = ref.owner;
  bool input = ref.input;
  if (ref.kind == ObjectRef::Kind::kAggregateStream) {
    // An aggregate's stream has no spec of its own. Its format is worked out from the tap at each
    // call, so it follows changes to the tap or to the default output. If the tap is no longer in
    // taps_, stream stays empty and the format selectors fail.
    const Aggregate& aggregate = aggregates_[ref.owner];
    if (auto tap = taps_.find(aggregate.tap); tap != taps_.end())
      stream = TapFormatLocked(tap->second);
    // The aggregate takes in what its tap delivers, so its stream is always an input.
    input = true;
  } else {
    const DeviceSpec* device = world_->FindDevice(ref.uid);
    stream = ref.input ? device->input : device->output;
    // The owner of a device's stream is looked up by uid and replaces the one from the ref, which
    // is used for aggregates alone.
    owner = DeviceIdLocked(ref.uid);
  }
  Answer a;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      Put(a.bytes, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioStreamClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, owner);
      break;
    case kAudioStreamPropertyIsActive:
    // One value serves both: the stream is active, and its first channel is channel 1 of the
    // device.
    case kAudioStreamPropertyStartingChannel:
      Put(a.bytes, UInt32{1});
      break;
    case kAudioStreamPropertyDirection:
      Put(a.bytes, UInt32{input ? 1u : 0u});
      break;
    case kAudioStreamPropertyTerminalType:
      Put(a.bytes,
          UInt32{input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker});
      break;
    case kAudioStreamPropertyLatency:
      Put(a.bytes, UInt32{0});
      break;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      // Reports an unspecified error and not an unknown property, since the selector is supported
      // and just has no format to give at the moment.
      if (!stream) {
        a.status = kAudioHardwareUnspecifiedError;
        break;
      }
      Put(a.bytes, DescribeStream(*stream));
      break;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      if (!stream) {
        a.status = kAudioHardwareUnspecifiedError;
        break;
      }
      // One format with one rate, so the range starts and ends at the stream's own rate.
      PutList(a.bytes, std::vector{AudioStreamRangedDescription{
                           DescribeStream(*stream), AudioValueRange{stream->rate, stream->rate}}});
      a.unit = sizeof(AudioStreamRangedDescription);
      break;
    default:
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

SimulatedMachine::Answer SimulatedMachine::ProcessProperty(
    AudioObjectID, const ObjectRef& ref, const AudioObjectPropertyAddress& address) {
  const ProcessSpec* process = nullptr;
  // The kind test keeps filler processes from matching. For them process stays null, and the cases
  // below answer pid 0, an empty bundle id, not running and no devices.
  for (const ProcessSpec& p : world_->processes)
    if (ref.kind == ObjectRef::Kind::kProcess && p.pid == ref.pid) process = &p;
  Answer a;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      Put(a.bytes, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioProcessClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, static_cast<AudioObjectID>(kAudioObjectSystemObject));
      break;
    case kAudioProcessPropertyPID:
      Put(a.bytes, process != nullptr ? process->pid : pid_t{0});
      break;
    case kAudioProcessPropertyBundleID:
      a.is_string = true;
      a.text = process != nullptr ? process->bundle_id : "";
      break;
    case kAudioProcessPropertyIsRunning:
    case kAudioProcessPropertyIsRunningOutput:
      // Every process in the world's list counts as playing, for as long as it is listed; there is
      // no separate state for it.
      Put(a.bytes, UInt32{process != nullptr ? 1u : 0u});
      break;
    case kAudioProcessPropertyIsRunningInput:
      Put(a.bytes, UInt32{0});
      break;
    case kAudioProcessPropertyDevices: {
      std::vector<AudioObjectID> devices;
      if (process != nullptr) {
        // A process without an output of its own plays to the default output, so its device list
        // changes with the world's default. If that is empty as well, the list is empty.
        const std::string& uid = process->output.empty() ? world_->default_output : process->output;
        if (!uid.empty()) devices.push_back(DeviceIdLocked(uid));
      }
      PutList(a.bytes, devices);
      a.unit = sizeof(AudioObjectID);
      break;
    }
    default:
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

// A tap without a device uid follows the default output of the moment, so the result can change
// between calls. It is null when the world has no such device, and callers must check for that.
const DeviceSpec* SimulatedMachine::TappedDeviceLocked(const Tap& tap) {
  return world_->FindDevice(tap.device_uid.empty() ? world_->default_output : tap.device_uid);
}

std::optional<StreamSpec> SimulatedMachine::TapFormatLocked(const Tap& tap) {
  const DeviceSpec* device = TappedDeviceLocked(tap);
  if (device == nullptr || !device->output) return std::nullopt;
  // A tap_format given in the world is taken exactly as it stands, including its sample type and
  // channel count; the adjustments below apply just to a format derived from the output.
  StreamSpec format = device->tap_format ? *device->tap_format : *device->output;
  if (!device->tap_format) {
    format.sample = SampleFormat::kFloat32;  // taps deliver floats whatever the device uses
    // For a 6-channel output, a mono tap gives 1 channel and a mixdown not bound to a device gives
    // 2. A tap bound to a device keeps all 6 unless it is mono, even with mixdown set. The rate
    // stays that of the device.
    if (tap.mono)
      format.channels = 1;
    else if (tap.device_uid.empty() && tap.mixdown)
      format.channels = 2;
  }
  return format;
}

UInt32 SimulatedMachine::TapBufferFramesLocked(const Tap& tap) {
  const DeviceSpec* device = TappedDeviceLocked(tap);
  // Falls back to the default buffer size when the tapped device is gone, so unlike the format
  // there is always an answer.
  return device != nullptr ? device->buffer_frames : DeviceSpec{}.buffer_frames;
}

SimulatedMachine::Answer SimulatedMachine::TapProperty(AudioObjectID object,
                                                       const AudioObjectPropertyAddress& address) {
  // The index operator would insert an empty tap for an unknown id, so this method must be called
  // with ids that are in taps_; LookupLocked comes here after resolving the object.
  const Tap& tap = taps_[object];
  Answer a;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      Put(a.bytes, kAudioObjectClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioTapClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, static_cast<AudioObjectID>(kAudioObjectSystemObject));
      break;
    case kAudioObjectPropertyName:
      a.is_string = true;
      a.text = tap.name;
      break;
    case kAudioTapPropertyUID:
      a.is_string = true;
      a.text = tap.uuid;
      break;
    case kAudioTapPropertyDescription:
      // The bytes give size calls the width of a pointer. The reference itself travels in object,
      // which Lookup retains and GetPropertyData hands out.
      Put(a.bytes, static_cast<const void*>(tap.description->native()));
      a.object = tap.description->native();
      break;
    case kAudioTapPropertyFormat: {
      if (auto fault = faults_.Check("tapFormat")) {
        a.status = *fault;
        break;
      }
      std::optional<StreamSpec> format = TapFormatLocked(tap);
      if (!format) {
        a.status = kAudioHardwareBadDeviceError;  // the tapped device is gone
        break;
      }
      Put(a.bytes, DescribeStream(*format));
      break;
    }
    default:
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

SimulatedMachine::Answer SimulatedMachine::AggregateProperty(
    AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const Aggregate& aggregate = aggregates_[object];
  // Stays empty when the aggregate has no tap or the tapped device has no output. The stream list,
  // rate, format and configuration below all depend on it.
  std::optional<StreamSpec> format;
  if (auto tap = taps_.find(aggregate.tap); tap != taps_.end())
    format = TapFormatLocked(tap->second);
  const bool output_scope = ScopeIs(address, kAudioObjectPropertyScopeOutput);
  bool running = false;
  if (auto io = io_devices_.find(object); io != io_devices_.end())
    running = io->second->IsRunning();
  Answer a;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      // An aggregate is a kind of device, so its base class is the device class, where plain
      // devices name the general object class.
      Put(a.bytes, kAudioDeviceClassID);
      break;
    case kAudioObjectPropertyClass:
      Put(a.bytes, kAudioAggregateDeviceClassID);
      break;
    case kAudioObjectPropertyOwner:
      Put(a.bytes, static_cast<AudioObjectID>(kAudioObjectSystemObject));
      break;
    case kAudioObjectPropertyName:
      a.is_string = true;
      a.text = aggregate.name;
      break;
    case kAudioDevicePropertyDeviceUID:
      a.is_string = true;
      a.text = aggregate.uid;
      break;
    case kAudioDevicePropertyTransportType:
      Put(a.bytes, UInt32{kAudioDeviceTransportTypeAggregate});
      break;
    case kAudioDevicePropertyDeviceIsAlive:
      Put(a.bytes, UInt32{1});
      break;
    case kAudioDevicePropertyDeviceIsRunning:
      Put(a.bytes, UInt32{running ? 1u : 0u});
      break;
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      // The stream is listed only while the tap has a format, and never for the output scope.
      if (format && !output_scope) ids.push_back(aggregate.stream);
      PutList(a.bytes, ids);
      a.unit = sizeof(AudioObjectID);
      break;
    }
    case kAudioAggregateDevicePropertyTapList:
    case kAudioAggregateDevicePropertySubTapList:
      PutList(a.bytes,
              aggregate.tap != 0 ? std::vector{aggregate.tap} : std::vector<AudioObjectID>{});
      a.unit = sizeof(AudioObjectID);
      break;
    case kAudioAggregateDevicePropertyFullSubDeviceList:
    case kAudioAggregateDevicePropertyActiveSubDeviceList:
      // Nothing is put in, so an aggregate always reports that it has no sub-devices, just its
      // tap.
      a.unit = sizeof(AudioObjectID);
      break;
    case kAudioDevicePropertyNominalSampleRate:
      if (!format) {
        a.status = kAudioHardwareUnspecifiedError;
        break;
      }
      Put(a.bytes, Float64{format->rate});
      break;
    case kAudioDevicePropertyStreamFormat:
      // The aggregate delivers input alone, so in the output scope the format is an unknown
      // property.
      if (!format || output_scope) {
        a.status = kAudioHardwareUnknownPropertyError;
        break;
      }
      Put(a.bytes, DescribeStream(*format));
      break;
    case kAudioDevicePropertyStreamConfiguration:
      // Passing no stream gives a configuration of zero buffers, the right answer for the output
      // side and for an aggregate whose tap has no format.
      a.bytes = StreamConfiguration(output_scope ? std::nullopt : format);
      break;
    case kAudioDevicePropertyBufferFrameSize: {
      // What each IO cycle delivers: the tapped device's buffer size.
      auto tap = taps_.find(aggregate.tap);
      Put(a.bytes,
          tap != taps_.end() ? TapBufferFramesLocked(tap->second) : DeviceSpec{}.buffer_frames);
      break;
    }
    default:
      a.status = kAudioHardwareUnknownPropertyError;
  }
  return a;
}

Boolean SimulatedMachine::HasProperty(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) {
  // Hosted objects are handed over before the world is consulted, so neither the world's objects
  // nor its injected faults play a part for them. The provider is told the caller's pid, here this
  // process itself.
  if (auto provider = ProviderOf(object)) return provider->HasProperty(object, getpid(), address);
  Answer answer = Lookup(object, address, 0, nullptr, Purpose::kHas);
  Drop(answer);
  // Any failure means false, whether the object is unknown, no world is loaded or a fault was
  // injected into existence checks.
  return answer.status == kAudioHardwareNoError;
}

OSStatus SimulatedMachine::IsPropertySettable(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              Boolean* out_settable) {
  if (auto provider = ProviderOf(object))
    return provider->IsPropertySettable(object, getpid(), address, out_settable);
  // With kExists no world property fault applies and none of their call counts advances, so asking
  // whether a property is settable does not shift which later read fails.
  Answer answer = Lookup(object, address, 0, nullptr, Purpose::kExists);
  Drop(answer);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  // Lookup has released mutex_ by now, so it is taken again to read taps_. A tap's description is
  // the one settable property.
  std::lock_guard lock(mutex_);
  *out_settable =
      taps_.contains(object) && address.mSelector == kAudioTapPropertyDescription ? TRUE : FALSE;
  return kAudioHardwareNoError;
}

// For a string the size is that of the reference, 8 bytes on a 64-bit platform, however long the
// text is. Lists report their full size here, even if a later data call passes less room.
OSStatus SimulatedMachine::GetPropertyDataSize(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               UInt32 qualifier_size, const void* qualifier,
                                               UInt32* out_size) {
  if (auto provider = ProviderOf(object))
    return provider->GetPropertyDataSize(object, getpid(), address, qualifier_size, qualifier,
                                         out_size);
  Answer answer = Lookup(object, address, qualifier_size, qualifier, Purpose::kSize);
  Drop(answer);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  *out_size = answer.is_string ? sizeof(CFStringRef) : static_cast<UInt32>(answer.bytes.size());
  return kAudioHardwareNoError;
}

// Has three ways to answer: the UID translation is done in place, strings and objects are handed
// out as references, and all else is copied as bytes. On success *io_size holds the number of
// bytes written.
OSStatus SimulatedMachine::GetPropertyData(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           UInt32 qualifier_size, const void* qualifier,
                                           UInt32* io_size, void* out_data) {
  // The size goes in twice, by value as the room available and by pointer as the place for the
  // size written.
  if (auto provider = ProviderOf(object))
    return provider->GetPropertyData(object, getpid(), address, qualifier_size, qualifier, *io_size,
                                     io_size, out_data);
  Answer answer = Lookup(object, address, qualifier_size, qualifier, Purpose::kData);
  // No Drop is needed here, because an object is set just in answers whose status is no error. A
  // new property that sets both would leak its reference at this return.
  if (answer.status != kAudioHardwareNoError) return answer.status;

  if (object == kAudioObjectSystemObject &&
      address.mSelector == kAudioHardwarePropertyDeviceForUID) {
    // The translation's own pointers carry the UID in and the device id out.
    if (*io_size != sizeof(AudioValueTranslation)) return kAudioHardwareBadPropertySizeError;
    // Worked on as a local copy, so the caller's buffer need not be aligned for the struct.
    AudioValueTranslation translation;
    std::memcpy(&translation, out_data, sizeof translation);
    if (translation.mInputData == nullptr || translation.mOutputData == nullptr ||
        translation.mInputDataSize != sizeof(CFStringRef) ||
        translation.mOutputDataSize != sizeof(AudioObjectID))
      return kAudioHardwareBadPropertySizeError;
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 found_size = sizeof found;
    // Calls itself with the caller's input as the qualifier. This works because Lookup has already
    // released mutex_, and it means that qualifier checks and faults set for the UID translation
    // apply here too.
    OSStatus status = GetPropertyData(
        kAudioObjectSystemObject,
        {kAudioHardwarePropertyTranslateUIDToDevice, address.mScope, address.mElement},
        sizeof(CFStringRef), translation.mInputData, &found_size, &found);
    if (status != kAudioHardwareNoError) return status;
    std::memcpy(translation.mOutputData, &found, sizeof found);
    return kAudioHardwareNoError;
  }
  if (answer.is_string || answer.object != nullptr) {
    // The room is checked before a string is made, so a refused call leaves no new string behind.
    // A description already carries the reference from Lookup and has to be dropped.
    if (*io_size < sizeof(CFTypeRef)) {
      Drop(answer);
      return kAudioHardwareBadPropertySizeError;
    }
    // The object's reference from Lookup passes to the caller.
    CFTypeRef value =
        answer.is_string ? static_cast<CFTypeRef>(cf::MakeString(answer.text)) : answer.object;
    std::memcpy(out_data, &value, sizeof value);
    *io_size = sizeof value;
    return kAudioHardwareNoError;
  }
  size_t bytes = answer.bytes.size();
  if (answer.unit == 0) {
    // A single value is all or nothing. A buffer with more room than needed is accepted, and
    // *io_size is then lowered to the real size.
    if (*io_size < bytes) return kAudioHardwareBadPropertySizeError;
  } else {
    // Cuts a list to whole elements: five ids take 20 bytes, and with room for 14 the integer
    // division gives 14 / 4 * 4 = 12, so three ids are copied. A short buffer is thus no error for
    // lists.
    bytes = std::min<size_t>(bytes, *io_size / answer.unit * answer.unit);
  }
  // An empty answer may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (bytes > 0) std::memcpy(out_data, answer.bytes.data(), bytes);
  *io_size = static_cast<UInt32>(bytes);
  return kAudioHardwareNoError;
}

OSStatus SimulatedMachine::SetPropertyData(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           UInt32 qualifier_size, const void* qualifier,
                                           UInt32 size, const void* data) {
  if (auto provider = ProviderOf(object))
    return provider->SetPropertyData(object, getpid(), address, qualifier_size, qualifier, size,
                                     data);
  // A first look that reports unknown objects and properties with their own errors. Using kExists
  // keeps the counts of injected read faults unchanged by a write.
  Answer answer = Lookup(object, address, qualifier_size, qualifier, Purpose::kExists);
  Drop(answer);
  if (answer.status != kAudioHardwareNoError) return answer.status;
  // A unique_lock, because it is released before the listeners are fired. World and object are
  // looked up again, as either can have changed since Lookup let go of mutex_.
  std::unique_lock lock(mutex_);
  if (!world_) return kAudioHardwareNotRunningError;
  std::optional<ObjectRef> ref = ResolveLocked(object);
  // The final true selects the faults for writes. Taps have no name in the world's fault list, so
  // a failing description update comes from the separate check further down.
  if (auto fault =
          PropertyFaultLocked(object, ref ? &*ref : nullptr, address, Purpose::kData, true))
    return *fault;
  auto tap = taps_.find(object);
  // Everything except a tap's description is read-only, so setting a default device, for example,
  // ends here with an unsupported operation.
  if (tap == taps_.end() || address.mSelector != kAudioTapPropertyDescription)
    return kAudioHardwareUnsupportedOperationError;
  if (auto fault = faults_.Check("tapDescriptionUpdate")) return *fault;
  if (size != sizeof(CATapDescription*)) return kAudioHardwareBadPropertySizeError;
  // The data holds a pointer to the description object, not the description's contents.
  CATapDescription* given = nullptr;
  std::memcpy(&given, data, sizeof given);
  TapDescriptionObject* description = TapDescriptionObject::FromNative(given);
  if (description == nullptr) return kAudioHardwareIllegalOperationError;
  // All checks lie before this point, so a refused update leaves the tap exactly as it was.
  TapDescriptionSnapshot update = Snapshot(*description);
  Tap& state = tap->second;
  // Copies the settings that may change. The tap's uuid, name and device uid are not taken over,
  // so the object keeps its identity and its device whatever the new description says.
  state.processes = std::move(update.processes);
  state.exclusive = update.exclusive;
  state.mute = update.mute;
  state.is_private = update.is_private;
  state.mono = update.mono;
  state.mixdown = update.mixdown;
  // Retain before release: a caller may read the description, change it and set the same object
  // again. Releasing first could then destroy the very object that is about to be stored.
  CFRetain(given);
  CFRelease(state.description->native());
  state.description = description;
  // Has to follow the assignments and stay under the lock, so that the rebuilt snapshot reflects
  // the whole update and not part of it.
  RebuildIoSnapshotLocked();
  // Released before firing, so that nothing done for the listeners runs while mutex_ is held.
  lock.unlock();
  TheListeners().Fire(object, {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal,
                               kAudioObjectPropertyElementMain});
  return kAudioHardwareNoError;
}

OSStatus SimulatedMachine::AddPropertyListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               AudioObjectPropertyListenerProc proc,
                                               void* client_data) {
  // Hosted objects skip these checks and go straight to the listener table, which serves both
  // kinds of object.
  if (!ProviderOf(object)) {
    std::lock_guard lock(mutex_);
    if (!world_) return kAudioHardwareNotRunningError;
    // The system object has no ObjectRef, so it is let through by id. The selector is not checked
    // for any object; listening to a property the object does not have is accepted.
    if (object != kAudioObjectSystemObject && !ResolveLocked(object))
      return kAudioHardwareBadObjectError;
    if (auto fault = faults_.Check("listenerRegistration")) return *fault;
  }
  TheListeners().Add(object, address, proc, client_data);
  return kAudioHardwareNoError;
}

OSStatus SimulatedMachine::RemovePropertyListener(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioObjectPropertyListenerProc proc,
                                                  void* client_data) {
  // The object is not looked up, so a listener can still be removed after its object has gone. A
  // registration that is not found is reported as an illegal operation.
  return TheListeners().Remove(object, address, proc, client_data)
             ? kAudioHardwareNoError
             : kAudioHardwareIllegalOperationError;
}

}  // namespace kestrune::platform
