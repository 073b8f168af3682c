/*
 * Answers property queries through tables: a row pairs a selector and the scopes it covers with a
 * function that fills in the answer. FindProperty picks the row, first from those common to all
 * kinds and then from the kind's own table. The row functions take configured facts from the query
 * and changing state, such as taps, aggregates and ids, from the model, and leave a value or an
 * error in the answer. The object table they use has no lock of its own, so they must run while
 * its owner guards it.
 */
#include "objects/property_tables.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "cf/cf_types.h"
#include "objects/object_model.h"
#include "objects/stream_description.h"

namespace kestrune::platform {
namespace {

using Model = ObjectModel;
using Query = PropertyQuery;
using Answer = PropertyAnswer;

// Values more than one kind answers.

template <UInt32 kValue>
void Constant(Model&, const Query&, Answer& a) {
  // Put takes the answer's size from the type it is given, so the value is spelled as UInt32 to
  // fix it at four bytes.
  a.Put(UInt32{kValue});
}

void EmptyList(Model&, const Query&, Answer& a) {
  // The element type still sets the item size, so this is a list of no items and not a fixed value
  // of no bytes.
  a.PutList(std::vector<AudioObjectID>{});
}

void OwnedBySystem(Model&, const Query&, Answer& a) {
  a.Put(static_cast<AudioObjectID>(kAudioObjectSystemObject));
}

void NoName(Model&, const Query&, Answer& a) {
  a.PutString("");
}

void Running(Model& model, const Query& q, Answer& a) {
  // The bool is widened because callers read this flag as a UInt32; put as it is, it would answer
  // a single byte.
  a.Put(UInt32{model.DeviceRunning(q.object) ? 1u : 0u});
}

// The stream configuration of one scope: one buffer per interleaved stream, or one per channel.
void PutStreamConfiguration(const std::optional<StreamFormat>& stream, Answer& a) {
  // Interleaved stereo gives one buffer of two channels; any other stereo layout gives two buffers
  // of one channel each. Without a stream the count is 0 and the list has no buffers.
  const bool separate = stream && stream->layout != BufferLayout::kInterleaved;
  const UInt32 buffers = !stream ? 0 : (separate ? stream->channels : 1);
  // AudioBufferList already declares one buffer, so the size is counted from the offset of
  // mBuffers and not from sizeof the struct. On a 64-bit build two buffers take 8 + 2 * 16 = 40
  // bytes, and none take 8.
  a.bytes.assign(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(a.bytes.data());
  // The answer's unit stays 0, so PackAnswer refuses a buffer that is too small. Cut like a list,
  // the data would hold fewer buffers than this count claims.
  list->mNumberBuffers = buffers;
  for (UInt32 b = 0; b < buffers; ++b) {
    // Only the shape is described, so the byte size and data pointer stay zero. The loop body runs
    // only when there is a stream, which makes reading its channels valid.
    AudioBuffer buffer{separate ? 1u : stream->channels, 0, nullptr};
    std::memcpy(a.bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof(AudioBuffer),
                &buffer, sizeof buffer);
  }
}

// The row function chooses the error for an absent format: a stream reports an unspecified error,
// a tap a bad device and an aggregate an unknown property.
void PutFormat(const std::optional<StreamFormat>& format, OSStatus missing, Answer& a) {
  if (!format) return a.Fail(missing);
  a.Put(DescribeStream(*format));
}

// The system object.

void SystemName(Model&, const Query& q, Answer& a) {
  a.PutString(q.facts.name);
}

void SystemOwner(Model&, const Query&, Answer& a) {
  // The system object is the owner of the others, so it has no owner itself and answers the
  // unknown object.
  a.Put(static_cast<AudioObjectID>(kAudioObjectUnknown));
}

void Devices(Model& model, const Query& q, Answer& a) {
  a.PutList(model.DeviceListLocked(q.hosted));
}

void DefaultInput(Model& model, const Query&, Answer& a) {
  a.Put(model.DefaultDeviceLocked(true));
}

void DefaultOutput(Model& model, const Query&, Answer& a) {
  a.Put(model.DefaultDeviceLocked(false));
}

// A translation whose qualifier is a `Q`: the bad size when it is missing, else `find` of it.
template <typename Q, typename Find>
void Translate(const Query& q, Answer& a, Find find) {
  // A call that does not read data is not asked for a qualifier. It skips the lookup and puts
  // kAudioObjectUnknown, so the answer still has the right size.
  if (q.Reads() && (q.qualifier == nullptr || q.qualifier_size != sizeof(Q)))
    return a.Fail(kAudioHardwareBadPropertySizeError);
  AudioObjectID found = kAudioObjectUnknown;
  if (q.Reads()) {
    Q value;
    // Copied out because the qualifier is untyped memory that need not be aligned for Q.
    std::memcpy(&value, q.qualifier, sizeof value);
    // An empty result means the qualifier itself is unusable and becomes an error. A usable one
    // that matches nothing comes back as kAudioObjectUnknown, which is a successful answer.
    std::optional<AudioObjectID> result = find(value);
    if (!result) return a.Fail(kAudioHardwareIllegalOperationError);
    found = *result;
  }
  a.Put(found);
}

// The qualifier is raw bytes, so the reference may be null or some other CF type. Null is ruled
// out first because CFGetTypeID needs a real object, and both tests must pass before the text is
// read.
bool IsString(CFStringRef uid) {
  return uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID();
}

void TranslateUidToDevice(Model& model, const Query& q, Answer& a) {
  Translate<CFStringRef>(q, a, [&](CFStringRef uid) -> std::optional<AudioObjectID> {
    if (!IsString(uid)) return std::nullopt;
    return model.FindDeviceByUidLocked(uid->utf8, q.hosted);
  });
}

void TranslateUidToTap(Model& model, const Query& q, Answer& a) {
  Translate<CFStringRef>(q, a, [&](CFStringRef uid) -> std::optional<AudioObjectID> {
    if (!IsString(uid)) return std::nullopt;
    // Stays unknown when no tap has this UUID, which Translate passes on as success.
    AudioObjectID found = kAudioObjectUnknown;
    for (const auto& [id, tap] : model.taps())
      if (tap.uuid == uid->utf8) found = id;
    return found;
  });
}

void TranslatePidToProcess(Model& model, const Query& q, Answer& a) {
  Translate<pid_t>(q, a, [&](pid_t pid) -> std::optional<AudioObjectID> {
    // KnownProcessId is used and not ProcessId, so that asking about a pid never gives it an id.
    // Ids outlast a process's place in the list, so the id must also be listed now; one given
    // earlier to a process that has since left the list answers unknown.
    AudioObjectID known = model.table().KnownProcessId(pid);
    std::vector<AudioObjectID> listed = model.ProcessListLocked();
    bool is_listed = std::find(listed.begin(), listed.end(), known) != listed.end();
    return known != 0 && is_listed ? known : kAudioObjectUnknown;
  });
}

// Settles the size of the property; the zeroed struct carries no result.
void DeviceForUid(Model&, const Query&, Answer& a) {
  // Data is an AudioValueTranslation, answered in place by the data call.
  a.Put(AudioValueTranslation{});
}

void ProcessObjects(Model& model, const Query& q, Answer& a) {
  // The switch is checked on every call, but its error counts only for calls that read data, so a
  // size query still gets the size of the list.
  if (auto fault = model.switches().Check("processList"); fault && q.Reads()) return a.Fail(*fault);
  a.PutList(model.ProcessListLocked());
}

void Taps(Model& model, const Query&, Answer& a) {
  std::vector<AudioObjectID> ids;
  for (const auto& [id, tap] : model.taps()) ids.push_back(id);
  a.PutList(ids);
}

// Selectors share a function where their answers agree: owned objects are the device list, and the
// default system output is the default output.
const PropertyRow kSystemRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, SystemOwner},
    {kAudioObjectPropertyName, kEveryScope, false, SystemName},
    {kAudioHardwarePropertyDevices, kEveryScope, false, Devices},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, false, Devices},
    {kAudioHardwarePropertyDefaultInputDevice, kEveryScope, false, DefaultInput},
    {kAudioHardwarePropertyDefaultOutputDevice, kEveryScope, false, DefaultOutput},
    {kAudioHardwarePropertyDefaultSystemOutputDevice, kEveryScope, false, DefaultOutput},
    {kAudioHardwarePropertyTranslateUIDToDevice, kEveryScope, false, TranslateUidToDevice},
    {kAudioHardwarePropertyTranslateUIDToTap, kEveryScope, false, TranslateUidToTap},
    {kAudioHardwarePropertyDeviceForUID, kEveryScope, false, DeviceForUid},
    {kAudioHardwarePropertyProcessObjectList, kEveryScope, false, ProcessObjects},
    {kAudioHardwarePropertyTranslatePIDToProcessObject, kEveryScope, false, TranslatePidToProcess},
    {kAudioHardwarePropertyTapList, kEveryScope, false, Taps},
    {kAudioHardwarePropertyPlugInList, kEveryScope, false, EmptyList},
    {kAudioHardwarePropertyBoxList, kEveryScope, false, EmptyList},
    {kAudioHardwarePropertyClockDeviceList, kEveryScope, false, EmptyList},
};

// Devices and the fillers padding the device list.

DeviceFacts DeviceOf(const Query& q) {
  // The UID of a kDevice ref must be in the facts, because the lookup result is dereferenced at
  // once. For a filler the lines below make up the facts from its UID.
  if (q.ref.kind == ObjectKind::kDevice) return *q.facts.FindDevice(q.ref.uid);
  DeviceFacts filler;
  filler.uid = q.ref.uid;
  // Takes what follows the last dash, so filler-device-3 is named Filler 3. Without a dash, npos +
  // 1 wraps to 0 and the whole UID is used.
  filler.name = "Filler " + q.ref.uid.substr(q.ref.uid.rfind('-') + 1);
  // With a default output format, a filler can answer rate and format queries in the global and
  // output scopes.
  filler.output = StreamFormat{};
  return filler;
}

// The stream a scoped query means; the global scope means the output, else the input.
std::optional<StreamFormat> Scoped(const Query& q, const DeviceFacts& device) {
  // The input scope gets no fallback: a device without an input gives an empty result even if it
  // has an output.
  if (q.InputScope()) return device.input;
  // For a device with only an input, the global scope falls through to that input, while the
  // output scope stays empty.
  return q.OutputScope() || device.output ? device.output : device.input;
}

template <typename Put>
void WithScoped(const Query& q, Answer& a, Put put) {
  // A scope without a stream is answered as if the property did not exist: the nominal rate of an
  // output-only device is unknown in the input scope.
  std::optional<StreamFormat> stream = Scoped(q, DeviceOf(q));
  if (!stream) return a.Fail(kAudioHardwareUnknownPropertyError);
  put(*stream);
}

void DeviceName(Model&, const Query& q, Answer& a) {
  a.PutString(DeviceOf(q).name);
}

void Manufacturer(Model&, const Query& q, Answer& a) {
  // Devices and fillers alike give the name that the system object answers.
  a.PutString(q.facts.name);
}

void DeviceUid(Model&, const Query& q, Answer& a) {
  a.PutString(DeviceOf(q).uid);
}

void ModelUid(Model&, const Query& q, Answer& a) {
  a.PutString(DeviceOf(q).uid + ".model");
}

void Transport(Model&, const Query& q, Answer& a) {
  a.Put(DeviceOf(q).transport);
}

void DeviceStreams(Model& model, const Query& q, Answer& a) {
  DeviceFacts device = DeviceOf(q);
  std::vector<AudioObjectID> ids;
  // Fillers have an output format but must get no stream ids: a stream is later resolved by
  // looking its UID up in the facts, while a filler's facts are made up in DeviceOf.
  if (q.ref.kind == ObjectKind::kDevice) {
    // The tests exclude the opposite scope and do not require their own, so the global scope
    // passes both and a two-way device lists its input stream, then its output stream. An id is
    // given here if the stream has none yet.
    if (device.input && !q.OutputScope()) ids.push_back(model.table().StreamId(device.uid, true));
    if (device.output && !q.InputScope()) ids.push_back(model.table().StreamId(device.uid, false));
  }
  a.PutList(ids);
}

void RelatedDevices(Model&, const Query& q, Answer& a) {
  a.PutList(std::vector{q.object});
}

void NominalRate(Model&, const Query& q, Answer& a) {
  WithScoped(q, a, [&](const StreamFormat& s) { a.Put(Float64{s.rate}); });
}

void AvailableRates(Model&, const Query& q, Answer& a) {
  WithScoped(q, a, [&](const StreamFormat& s) {
    // Equal ends state a single fixed rate: a 48000 Hz stream answers 48000 to 48000.
    a.PutList(std::vector{AudioValueRange{s.rate, s.rate}});
  });
}

void BufferFrames(Model&, const Query& q, Answer& a) {
  a.Put(UInt32{DeviceOf(q).buffer_frames});
}

void BufferFrameRange(Model&, const Query& q, Answer& a) {
  // AudioValueRange holds Float64 values, hence the conversion. Both ends are the current size, so
  // 512 frames answers 512 to 512 and offers no other choice.
  const auto frames = static_cast<Float64>(DeviceOf(q).buffer_frames);
  a.Put(AudioValueRange{frames, frames});
}

void DeviceFormat(Model&, const Query& q, Answer& a) {
  WithScoped(q, a, [&](const StreamFormat& s) { a.Put(DescribeStream(s)); });
}

void DeviceConfiguration(Model&, const Query& q, Answer& a) {
  DeviceFacts device = DeviceOf(q);
  // Unlike the format and rate, an absent stream is no error here: the input scope of an
  // output-only device answers a list of no buffers. Scoped is left to decide for the remaining
  // scopes, such as the global one.
  PutStreamConfiguration(q.InputScope()    ? device.input
                         : q.OutputScope() ? device.output
                                           : Scoped(q, device),
                         a);
}

void StereoChannels(Model&, const Query&, Answer& a) {
  // Left and right, with channels numbered from 1. The pair does not depend on how many channels
  // the device has.
  a.Put(std::array<UInt32, 2>{1, 2});
}

// Fillers are answered from these rows too, so a function added here must get its device from
// DeviceOf and not straight from the facts.
const PropertyRow kDeviceRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, false, DeviceName},
    {kAudioObjectPropertyManufacturer, kEveryScope, false, Manufacturer},
    {kAudioDevicePropertyDeviceUID, kEveryScope, false, DeviceUid},
    {kAudioDevicePropertyModelUID, kEveryScope, false, ModelUid},
    {kAudioDevicePropertyTransportType, kEveryScope, false, Transport},
    {kAudioDevicePropertyDeviceIsAlive, kEveryScope, false, Constant<1>},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, kEveryScope, false, Constant<1>},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kEveryScope, false, Constant<1>},
    {kAudioDevicePropertyDeviceIsRunning, kEveryScope, false, Running},
    {kAudioDevicePropertyDeviceIsRunningSomewhere, kEveryScope, false, Running},
    {kAudioDevicePropertyIsHidden, kEveryScope, false, Constant<0>},
    {kAudioDevicePropertyLatency, kEveryScope, false, Constant<0>},
    {kAudioDevicePropertySafetyOffset, kEveryScope, false, Constant<0>},
    {kAudioDevicePropertyClockDomain, kEveryScope, false, Constant<0>},
    {kAudioDevicePropertyStreams, kEveryScope, false, DeviceStreams},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, false, DeviceStreams},
    {kAudioObjectPropertyControlList, kEveryScope, false, EmptyList},
    {kAudioDevicePropertyRelatedDevices, kEveryScope, false, RelatedDevices},
    {kAudioDevicePropertyNominalSampleRate, kEveryScope, false, NominalRate},
    {kAudioDevicePropertyAvailableNominalSampleRates, kEveryScope, false, AvailableRates},
    {kAudioDevicePropertyBufferFrameSize, kEveryScope, false, BufferFrames},
    {kAudioDevicePropertyBufferFrameSizeRange, kEveryScope, false, BufferFrameRange},
    {kAudioDevicePropertyStreamFormat, kEveryScope, false, DeviceFormat},
    {kAudioDevicePropertyStreamConfiguration, kEveryScope, false, DeviceConfiguration},
    {kAudioDevicePropertyPreferredChannelsForStereo, kEveryScope, false, StereoChannels},
};

// Streams of devices and of aggregate devices.

struct StreamOf {
  // Empty when the device has no stream in that direction, or when the aggregate's tap is gone or
  // yields no format.
  std::optional<StreamFormat> format;
  AudioObjectID owner = 0;
  bool input = false;
};

// Brings both kinds of stream to the same three values, which lets them share kStreamRows.
StreamOf Stream(Model& model, const Query& q) {
  StreamOf stream;
  if (q.ref.kind == ObjectKind::kAggregateStream) {
    // An aggregate's stream is resolved through the owner stored in its ref, as its own id is not
    // the key of the aggregate.
    const AggregateRecord& aggregate = model.aggregates()[q.ref.owner];
    // The tap may be gone while the aggregate remains. The format then stays empty and the format
    // rows fail, but owner and direction are still answered.
    if (auto tap = model.taps().find(aggregate.tap); tap != model.taps().end())
      stream.format = model.TapFormatOf(tap->second);
    stream.owner = q.ref.owner;
    // The stream delivers what the tap captures, so for a client it is an input.
    stream.input = true;
  } else {
    // As in DeviceOf, the UID must be in the facts. The direction kept in the ref then picks one
    // of the device's two formats.
    const DeviceFacts& device = *q.facts.FindDevice(q.ref.uid);
    stream.format = q.ref.input ? device.input : device.output;
    stream.owner = model.table().DeviceId(q.ref.uid);
    stream.input = q.ref.input;
  }
  return stream;
}

void StreamOwner(Model& model, const Query& q, Answer& a) {
  a.Put(Stream(model, q).owner);
}

void Direction(Model& model, const Query& q, Answer& a) {
  a.Put(UInt32{Stream(model, q).input ? 1u : 0u});
}

void TerminalType(Model& model, const Query& q, Answer& a) {
  // Direction is all that is considered: an input answers as a microphone and an output as a
  // speaker, whatever the device.
  a.Put(UInt32{Stream(model, q).input ? kAudioStreamTerminalTypeMicrophone
                                      : kAudioStreamTerminalTypeSpeaker});
}

void StreamFormatOf(Model& model, const Query& q, Answer& a) {
  PutFormat(Stream(model, q).format, kAudioHardwareUnspecifiedError, a);
}

void AvailableFormats(Model& model, const Query& q, Answer& a) {
  std::optional<StreamFormat> format = Stream(model, q).format;
  if (!format) return a.Fail(kAudioHardwareUnspecifiedError);
  // A list of one: the current format, with its own rate as both ends of the range, so a caller is
  // offered nothing to switch to.
  a.PutList(std::vector{AudioStreamRangedDescription{DescribeStream(*format),
                                                     AudioValueRange{format->rate, format->rate}}});
}

// Virtual and physical formats use the same functions, so a stream never reports a conversion
// between the two.
const PropertyRow kStreamRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, StreamOwner},
    {kAudioObjectPropertyName, kEveryScope, false, NoName},
    {kAudioStreamPropertyIsActive, kEveryScope, false, Constant<1>},
    {kAudioStreamPropertyStartingChannel, kEveryScope, false, Constant<1>},
    {kAudioStreamPropertyDirection, kEveryScope, false, Direction},
    {kAudioStreamPropertyTerminalType, kEveryScope, false, TerminalType},
    {kAudioStreamPropertyLatency, kEveryScope, false, Constant<0>},
    {kAudioStreamPropertyVirtualFormat, kEveryScope, false, StreamFormatOf},
    {kAudioStreamPropertyPhysicalFormat, kEveryScope, false, StreamFormatOf},
    {kAudioStreamPropertyAvailableVirtualFormats, kEveryScope, false, AvailableFormats},
    {kAudioStreamPropertyAvailablePhysicalFormats, kEveryScope, false, AvailableFormats},
};

// Process objects and the fillers padding their list.

const ProcessFacts* ProcessOf(const Query& q) {
  // Null for a filler, which has no process behind it. The rows below test for null and answer
  // with zero, an empty string or an empty list, so a filler can be queried without an error.
  return q.ref.kind == ObjectKind::kProcess ? q.facts.FindProcess(q.ref.pid) : nullptr;
}

void Pid(Model&, const Query& q, Answer& a) {
  const ProcessFacts* process = ProcessOf(q);
  a.Put(process != nullptr ? process->pid : pid_t{0});
}

void BundleId(Model&, const Query& q, Answer& a) {
  const ProcessFacts* process = ProcessOf(q);
  a.PutString(process != nullptr ? process->bundle_id : "");
}

void ProcessRunning(Model&, const Query& q, Answer& a) {
  // Being found in the facts is what counts as running; whether audio flows is told by the two
  // rows that follow.
  a.Put(UInt32{ProcessOf(q) != nullptr ? 1u : 0u});
}

void RunningOutput(Model&, const Query& q, Answer& a) {
  const ProcessFacts* process = ProcessOf(q);
  a.Put(UInt32{process != nullptr && process->running_output ? 1u : 0u});
}

void RunningInput(Model&, const Query& q, Answer& a) {
  const ProcessFacts* process = ProcessOf(q);
  a.Put(UInt32{process != nullptr && process->running_input ? 1u : 0u});
}

void ProcessDevices(Model& model, const Query& q, Answer& a) {
  std::vector<AudioObjectID> devices;
  if (const ProcessFacts* process = ProcessOf(q)) {
    // A process without an output device of its own is taken to use the default output. If that is
    // empty too, the list stays empty and no id is asked for.
    const std::string& uid =
        process->output_device.empty() ? q.facts.default_output : process->output_device;
    if (!uid.empty()) devices.push_back(model.table().DeviceId(uid));
  }
  a.PutList(devices);
}

const PropertyRow kProcessRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, false, NoName},
    {kAudioProcessPropertyPID, kEveryScope, false, Pid},
    {kAudioProcessPropertyBundleID, kEveryScope, false, BundleId},
    {kAudioProcessPropertyIsRunning, kEveryScope, false, ProcessRunning},
    {kAudioProcessPropertyIsRunningOutput, kEveryScope, false, RunningOutput},
    {kAudioProcessPropertyIsRunningInput, kEveryScope, false, RunningInput},
    {kAudioProcessPropertyDevices, kEveryScope, false, ProcessDevices},
};

// Process taps.

const TapRecord& TapOf(Model& model, const Query& q) {
  // The queried id is itself the key, so this is only for objects of kind kTap.
  return model.taps()[q.object];
}

void TapName(Model& model, const Query& q, Answer& a) {
  a.PutString(TapOf(model, q).name);
}

void TapUid(Model& model, const Query& q, Answer& a) {
  a.PutString(TapOf(model, q).uuid);
}

void TapDescriptionValue(Model& model, const Query& q, Answer& a) {
  CATapDescription* native = TapOf(model, q).description->native();
  a.Put(static_cast<const void*>(native));
  a.object = native;
}

void TapStreamFormat(Model& model, const Query& q, Answer& a) {
  // Unlike the process list's switch, this one is not limited to calls that read data: a size
  // query fails as well.
  if (auto fault = model.switches().Check("tapFormat")) return a.Fail(*fault);
  // No format: the tapped device is gone.
  PutFormat(model.TapFormatOf(TapOf(model, q)), kAudioHardwareBadDeviceError, a);
}

const PropertyRow kTapRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, false, TapName},
    {kAudioTapPropertyUID, kEveryScope, false, TapUid},
    {kAudioTapPropertyDescription, kEveryScope, true, TapDescriptionValue},
    {kAudioTapPropertyFormat, kEveryScope, false, TapStreamFormat},
};

// Aggregate devices (around one tap at most).

const AggregateRecord& AggregateOf(Model& model, const Query& q) {
  return model.aggregates()[q.object];
}

const TapRecord* AggregateTap(Model& model, const Query& q) {
  // Uses find because the aggregate may have no tap, recorded as 0, or one that has since been
  // dropped. Both end as null, and callers need not tell them apart.
  auto tap = model.taps().find(AggregateOf(model, q).tap);
  return tap != model.taps().end() ? &tap->second : nullptr;
}

std::optional<StreamFormat> AggregateFormat(Model& model, const Query& q) {
  const TapRecord* tap = AggregateTap(model, q);
  return tap != nullptr ? model.TapFormatOf(*tap) : std::nullopt;
}

void AggregateName(Model& model, const Query& q, Answer& a) {
  a.PutString(AggregateOf(model, q).name);
}

void AggregateUid(Model& model, const Query& q, Answer& a) {
  a.PutString(AggregateOf(model, q).uid);
}

void AggregateStreams(Model& model, const Query& q, Answer& a) {
  std::vector<AudioObjectID> ids;
  // The stream is listed only while the tap yields a format, so an aggregate whose tap is gone
  // shows no streams. Being an input, it is also left out of the output scope.
  if (AggregateFormat(model, q) && !q.OutputScope()) ids.push_back(AggregateOf(model, q).stream);
  a.PutList(ids);
}

void AggregateTaps(Model& model, const Query& q, Answer& a) {
  AudioObjectID tap = AggregateOf(model, q).tap;
  // Gives the tap id as recorded, without checking that the tap still exists, so this list can
  // name a tap after the stream list has become empty.
  a.PutList(tap != 0 ? std::vector{tap} : std::vector<AudioObjectID>{});
}

void AggregateRate(Model& model, const Query& q, Answer& a) {
  std::optional<StreamFormat> format = AggregateFormat(model, q);
  // With no format there is no rate to report, and no default takes its place.
  if (!format) return a.Fail(kAudioHardwareUnspecifiedError);
  a.Put(Float64{format->rate});
}

void AggregateStreamFormat(Model& model, const Query& q, Answer& a) {
  PutFormat(AggregateFormat(model, q), kAudioHardwareUnknownPropertyError, a);
}

void AggregateConfiguration(Model& model, const Query& q, Answer& a) {
  // The output scope passes no stream on purpose, which yields a list of no buffers and not an
  // error.
  PutStreamConfiguration(q.OutputScope() ? std::nullopt : AggregateFormat(model, q), a);
}

void AggregateBufferFrames(Model& model, const Query& q, Answer& a) {
  // What each IO cycle delivers: the tapped device's buffer size.
  const TapRecord* tap = AggregateTap(model, q);
  // Without a tap the default size from DeviceFacts is used, so this query succeeds where the rate
  // fails.
  a.Put(tap != nullptr ? model.TapBufferFramesOf(*tap) : DeviceFacts{}.buffer_frames);
}

const PropertyRow kAggregateRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, false, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, false, AggregateName},
    {kAudioDevicePropertyDeviceUID, kEveryScope, false, AggregateUid},
    {kAudioDevicePropertyTransportType, kEveryScope, false,
     Constant<kAudioDeviceTransportTypeAggregate>},
    {kAudioDevicePropertyDeviceIsAlive, kEveryScope, false, Constant<1>},
    {kAudioDevicePropertyDeviceIsRunning, kEveryScope, false, Running},
    {kAudioDevicePropertyStreams, kEveryScope, false, AggregateStreams},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, false, AggregateStreams},
    {kAudioAggregateDevicePropertyTapList, kEveryScope, false, AggregateTaps},
    {kAudioAggregateDevicePropertySubTapList, kEveryScope, false, AggregateTaps},
    {kAudioAggregateDevicePropertyFullSubDeviceList, kEveryScope, false, EmptyList},
    {kAudioAggregateDevicePropertyActiveSubDeviceList, kEveryScope, false, EmptyList},
    {kAudioDevicePropertyNominalSampleRate, kEveryScope, false, AggregateRate},
    // Its one stream is an input.
    {kAudioDevicePropertyStreamFormat, kEveryScope & ~kOutputScope, false, AggregateStreamFormat},
    {kAudioDevicePropertyStreamConfiguration, kEveryScope, false, AggregateConfiguration},
    {kAudioDevicePropertyBufferFrameSize, kEveryScope, false, AggregateBufferFrames},
};

// The system entry must stay first, because KindTable falls back to it. A filler shares the rows
// and class of the kind it pads, so a client cannot tell them apart by class.
const ObjectKindTable kKinds[] = {
    {ObjectKind::kSystem, kAudioObjectClassID, kAudioSystemObjectClassID, kSystemRows},
    {ObjectKind::kDevice, kAudioObjectClassID, kAudioDeviceClassID, kDeviceRows},
    {ObjectKind::kFillerDevice, kAudioObjectClassID, kAudioDeviceClassID, kDeviceRows},
    {ObjectKind::kStream, kAudioObjectClassID, kAudioStreamClassID, kStreamRows},
    {ObjectKind::kAggregateStream, kAudioObjectClassID, kAudioStreamClassID, kStreamRows},
    {ObjectKind::kProcess, kAudioObjectClassID, kAudioProcessClassID, kProcessRows},
    {ObjectKind::kFillerProcess, kAudioObjectClassID, kAudioProcessClassID, kProcessRows},
    {ObjectKind::kTap, kAudioObjectClassID, kAudioTapClassID, kTapRows},
    {ObjectKind::kAggregate, kAudioDeviceClassID, kAudioAggregateDeviceClassID, kAggregateRows},
};

void BaseClass(Model&, const Query& q, Answer& a) {
  a.Put(KindTable(q.ref.kind).base_class);
}

void Class(Model&, const Query& q, Answer& a) {
  a.Put(KindTable(q.ref.kind).class_id);
}

// What every kind answers from its table's head.
const PropertyRow kCommonRows[] = {
    {kAudioObjectPropertyBaseClass, kEveryScope, false, BaseClass},
    {kAudioObjectPropertyClass, kEveryScope, false, Class},
};

// Turns a scope into the mask form that rows store. Scopes other than global, input and output,
// the wildcard among them, fall under kOtherScopes.
unsigned ScopeOf(AudioObjectPropertyScope scope) {
  switch (scope) {
    case kAudioObjectPropertyScopeGlobal:
      return kGlobalScope;
    case kAudioObjectPropertyScopeInput:
      return kInputScope;
    case kAudioObjectPropertyScopeOutput:
      return kOutputScope;
    default:
      return kOtherScopes;
  }
}

// The first row that fits both selector and scope wins, so one selector may have several rows for
// different scopes. A selector listed only for other scopes gives null, just like an unknown one.
const PropertyRow* FindRow(std::span<const PropertyRow> rows,
                           const AudioObjectPropertyAddress& address) {
  for (const PropertyRow& row : rows)
    if (row.selector == address.mSelector && (row.scopes & ScopeOf(address.mScope)) != 0)
      return &row;
  return nullptr;
}

}  // namespace

const ObjectKindTable& KindTable(ObjectKind kind) {
  for (const ObjectKindTable& table : kKinds)
    if (table.kind == kind) return table;
  // Each ObjectKind has an entry above, so this is reached only by a value outside the enum; a
  // reference has to refer to something.
  return kKinds[0];
}

const PropertyRow* FindProperty(ObjectKind kind, const AudioObjectPropertyAddress& address) {
  // Common rows come first, so a kind's own table cannot replace the class or base class. The
  // result points into a constant table and stays valid; null means the object lacks the property
  // in that scope.
  if (const PropertyRow* common = FindRow(kCommonRows, address)) return common;
  return FindRow(KindTable(kind).rows, address);
}

}  // namespace kestrune::platform
