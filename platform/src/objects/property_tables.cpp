/*
 * Answers property queries for audio objects by looking them up in tables: each object kind has
 * rows pairing a selector and its scopes with the function that computes the value. FindProperty
 * tries the rows common to all kinds first, then those of the kind, and the chosen row's function
 * fills a PropertyAnswer from the query's facts and the model's taps, aggregates and object table.
 * A function reports failure through the answer's status and leaves sizing and packing to the code
 * that takes the answer. Nothing here takes a lock, yet some reads give out new object ids, so
 * rows must run under whatever guards the model.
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
  a.Put(UInt32{kValue});
}

// PutList is called even with nothing to list because it sets the item size, which marks the
// answer as a list of zero items rather than a fixed value.
void EmptyList(Model&, const Query&, Answer& a) {
  a.PutList(std::vector<AudioObjectID>{});
}

void OwnedBySystem(Model&, const Query&, Answer& a) {
  // Put sizes the answer by its argument's type, so the cast pins it to an AudioObjectID.
  a.Put(static_cast<AudioObjectID>(kAudioObjectSystemObject));
}

void NoName(Model&, const Query&, Answer& a) {
  a.PutString("");
}

// Shared by the device, filler and aggregate rows, so the model is asked by object id, which all
// of them have.
void Running(Model& model, const Query& q, Answer& a) {
  a.Put(UInt32{model.DeviceRunning(q.object) ? 1u : 0u});
}

// The stream configuration of one scope: one buffer per interleaved stream, or one per channel.
void PutStreamConfiguration(const std::optional<StreamFormat>& stream, Answer& a) {
  const bool separate = stream && stream->layout != BufferLayout::kInterleaved;
  // Stereo gives one buffer of 2 channels when interleaved and two buffers of 1 channel otherwise;
  // no stream gives no buffers.
  const UInt32 buffers = !stream ? 0 : (separate ? stream->channels : 1);
  // Sized from the offset of mBuffers because sizeof(AudioBufferList) already counts one buffer.
  // With a 64-bit layout, two buffers take 8 + 2 * 16 = 40 bytes and none takes 8. The unit stays
  // 0, so the answer is a fixed value that is not cut to whole items.
  a.bytes.assign(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(a.bytes.data());
  list->mNumberBuffers = buffers;
  for (UInt32 b = 0; b < buffers; ++b) {
    // Reading the stream is sound here because the loop body runs only when there is one. Byte
    // size 0 and a null pointer are left in place, since the list describes a layout and carries
    // no audio.
    AudioBuffer buffer{separate ? 1u : stream->channels, 0, nullptr};
    // Copied by offset because mBuffers is declared with a single element, while the list may hold
    // more.
    std::memcpy(a.bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof(AudioBuffer),
                &buffer, sizeof buffer);
  }
}

// The caller picks the error for a missing format, as the kinds differ: a stream reports an
// unspecified error, a tap a bad device, an aggregate an unknown property.
void PutFormat(const std::optional<StreamFormat>& format, OSStatus missing, Answer& a) {
  if (!format) return a.Fail(missing);
  a.Put(DescribeStream(*format));
}

// The system object.

void SystemName(Model&, const Query& q, Answer& a) {
  a.PutString(q.facts.name);
}

void SystemOwner(Model&, const Query&, Answer& a) {
  // The system object is the root of the ownership chain, so its owner is the unknown object.
  a.Put(static_cast<AudioObjectID>(kAudioObjectUnknown));
}

void Devices(Model& model, const Query& q, Answer& a) {
  a.PutList(model.DeviceListLocked(q.hosted));
}

void DefaultInput(Model& model, const Query&, Answer& a) {
  a.Put(model.DefaultDeviceLocked(true));
}

// Serves the default system output as well, so the two defaults cannot differ.
void DefaultOutput(Model& model, const Query&, Answer& a) {
  a.Put(model.DefaultDeviceLocked(false));
}

// A translation whose qualifier is a `Q`: the bad size when it is missing, else `find` of it.
template <typename Q, typename Find>
void Translate(const Query& q, Answer& a, Find find) {
  // When the query does not read, the qualifier may be missing: the checks and the lookup are both
  // skipped, and the unknown id put at the end serves only to give the answer its size.
  if (q.Reads() && (q.qualifier == nullptr || q.qualifier_size != sizeof(Q)))
    return a.Fail(kAudioHardwareBadPropertySizeError);
  AudioObjectID found = kAudioObjectUnknown;
  if (q.Reads()) {
    Q value;
    // Copied out because the qualifier is an untyped pointer that may not be aligned for a Q.
    std::memcpy(&value, q.qualifier, sizeof value);
    std::optional<AudioObjectID> result = find(value);
    // The two ways to miss differ: no result means the qualifier itself was unusable and the call
    // fails, while kAudioObjectUnknown means a proper qualifier matched nothing and the call
    // succeeds with that id.
    if (!result) return a.Fail(kAudioHardwareIllegalOperationError);
    found = *result;
  }
  a.Put(found);
}

// Null is ruled out first because CFGetTypeID needs an object. The type test matters because the
// qualifier's size only shows that a pointer was passed, not what it points to.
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
    AudioObjectID found = kAudioObjectUnknown;
    // Taps are keyed by object id, so a UID needs a scan. The loop does not stop at a match: were
    // two taps to share a UID, the last one visited would be answered.
    for (const auto& [id, tap] : model.taps())
      if (tap.uuid == uid->utf8) found = id;
    return found;
  });
}

void TranslatePidToProcess(Model& model, const Query& q, Answer& a) {
  Translate<pid_t>(q, a, [&](pid_t pid) -> std::optional<AudioObjectID> {
    // KnownProcessId is used instead of ProcessId so that asking about an arbitrary pid does not
    // give it an object id.
    AudioObjectID known = model.table().KnownProcessId(pid);
    std::vector<AudioObjectID> listed = model.ProcessListLocked();
    bool is_listed = std::find(listed.begin(), listed.end(), known) != listed.end();
    // An id outlives its process's place in the list, so a pid that has an id but is no longer
    // listed translates to the unknown object.
    return known != 0 && is_listed ? known : kAudioObjectUnknown;
  });
}

void DeviceForUid(Model&, const Query&, Answer& a) {
  // Data is an AudioValueTranslation, answered in place by the data call.
  a.Put(AudioValueTranslation{});
}

void ProcessObjects(Model& model, const Query& q, Answer& a) {
  // The switch is consulted before q.Reads() is, so a query that does not read still reaches Check
  // but goes on to answer the list.
  if (auto fault = model.switches().Check("processList"); fault && q.Reads()) return a.Fail(*fault);
  a.PutList(model.ProcessListLocked());
}

void Taps(Model& model, const Query&, Answer& a) {
  std::vector<AudioObjectID> ids;
  for (const auto& [id, tap] : model.taps()) ids.push_back(id);
  a.PutList(ids);
}

// Each row holds a selector, the scopes it answers in, a setter or null, and the function
// computing the value. The first match from the top wins, so a second row for a selector is
// reached only in scopes the first one lacks.
const PropertyRow kSystemRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, SystemOwner},
    {kAudioObjectPropertyName, kEveryScope, nullptr, SystemName},
    {kAudioHardwarePropertyDevices, kEveryScope, nullptr, Devices},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, nullptr, Devices},
    {kAudioHardwarePropertyDefaultInputDevice, kEveryScope, nullptr, DefaultInput},
    {kAudioHardwarePropertyDefaultOutputDevice, kEveryScope, nullptr, DefaultOutput},
    {kAudioHardwarePropertyDefaultSystemOutputDevice, kEveryScope, nullptr, DefaultOutput},
    {kAudioHardwarePropertyTranslateUIDToDevice, kEveryScope, nullptr, TranslateUidToDevice},
    {kAudioHardwarePropertyTranslateUIDToTap, kEveryScope, nullptr, TranslateUidToTap},
    {kAudioHardwarePropertyDeviceForUID, kEveryScope, nullptr, DeviceForUid},
    {kAudioHardwarePropertyProcessObjectList, kEveryScope, nullptr, ProcessObjects},
    {kAudioHardwarePropertyTranslatePIDToProcessObject, kEveryScope, nullptr,
     TranslatePidToProcess},
    {kAudioHardwarePropertyTapList, kEveryScope, nullptr, Taps},
    {kAudioHardwarePropertyPlugInList, kEveryScope, nullptr, EmptyList},
    {kAudioHardwarePropertyBoxList, kEveryScope, nullptr, EmptyList},
    {kAudioHardwarePropertyClockDeviceList, kEveryScope, nullptr, EmptyList},
};

// Devices and the fillers padding the device list.

DeviceFacts DeviceOf(const Query& q) {
  // A device's UID must still be in the query's facts when a row runs. The facts are returned by
  // value because those of a filler are made up on the spot.
  if (q.ref.kind == ObjectKind::kDevice) return *q.facts.FindDevice(q.ref.uid);
  DeviceFacts filler;
  filler.uid = q.ref.uid;
  // The name takes what follows the last dash: a UID ending in "-12" gives "Filler 12". Without a
  // dash, rfind returns npos, adding 1 wraps to 0, and the whole UID is used.
  filler.name = "Filler " + q.ref.uid.substr(q.ref.uid.rfind('-') + 1);
  // Gives the filler an output of the default format and no input, so global and output scope
  // queries for its rate or format succeed.
  filler.output = StreamFormat{};
  return filler;
}

// The stream a scoped query means; the global scope means the output, else the input.
std::optional<StreamFormat> Scoped(const Query& q, const DeviceFacts& device) {
  // An explicit scope never falls back to the other direction: the input scope of an output-only
  // device yields nothing.
  if (q.InputScope()) return device.input;
  // The condition groups as (output scope or has output). The output scope of an input-only device
  // therefore yields nothing, while its global scope yields the input.
  return q.OutputScope() || device.output ? device.output : device.input;
}

// Calls put only when the scope has a stream, so the callers' lambdas can read the format freely.
// A direction the device lacks is reported as an unknown property, as if that scope did not have
// it.
template <typename Put>
void WithScoped(const Query& q, Answer& a, Put put) {
  std::optional<StreamFormat> stream = Scoped(q, DeviceOf(q));
  if (!stream) return a.Fail(kAudioHardwareUnknownPropertyError);
  put(*stream);
}

void DeviceName(Model&, const Query& q, Answer& a) {
  a.PutString(DeviceOf(q).name);
}

void Manufacturer(Model&, const Query& q, Answer& a) {
  // The same string as the system object's name, for devices and fillers alike.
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
  // A filler lists no streams although it has an output format, so no stream ids are given out for
  // fillers.
  if (q.ref.kind == ObjectKind::kDevice) {
    // Each test excludes only the opposite scope, so the global scope lists both streams, input
    // first. StreamId enters a new id at first use, which makes this read change the object table.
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
    // One range with equal ends, so the current rate is the only one offered: 48000 gives {48000,
    // 48000}. This matches the rate row, which has no setter.
    a.PutList(std::vector{AudioValueRange{s.rate, s.rate}});
  });
}

void BufferFrames(Model&, const Query& q, Answer& a) {
  a.Put(UInt32{DeviceOf(q).buffer_frames});
}

// The same closed range for the buffer size, put as a fixed value because this property is a
// single range and not a list.
void BufferFrameRange(Model&, const Query& q, Answer& a) {
  const auto frames = static_cast<Float64>(DeviceOf(q).buffer_frames);
  a.Put(AudioValueRange{frames, frames});
}

void DeviceFormat(Model&, const Query& q, Answer& a) {
  WithScoped(q, a, [&](const StreamFormat& s) { a.Put(DescribeStream(s)); });
}

void DeviceConfiguration(Model&, const Query& q, Answer& a) {
  DeviceFacts device = DeviceOf(q);
  // Unlike the rate and format, a scope without a stream is not an error here: it answers a
  // configuration with zero buffers.
  PutStreamConfiguration(q.InputScope()    ? device.input
                         : q.OutputScope() ? device.output
                                           : Scoped(q, device),
                         a);
}

void StereoChannels(Model&, const Query&, Answer& a) {
  // Channels are numbered from 1, and the pair is the same whatever the device's channel count.
  a.Put(std::array<UInt32, 2>{1, 2});
}

// What announces a device's property: a change of the facts its value comes from.
template <auto field>
unsigned Changed(const DeviceFacts& was, const DeviceFacts& now) {
  // The result is a set of scope bits in which to announce the change, 0 meaning nothing to
  // announce.
  return was.*field != now.*field ? kGlobalScope : 0u;
}

// Each direction in its own scope.
unsigned StreamsChanged(const DeviceFacts& was, const DeviceFacts& now) {
  // Comparing the optionals catches a stream appearing or vanishing as well as a new format. If
  // both directions change, both bits are set.
  return (was.input != now.input ? kInputScope : 0u) |
         (was.output != now.output ? kOutputScope : 0u);
}

// The rate a global-scope query answers: the output's, else the input's.
unsigned RateChanged(const DeviceFacts& was, const DeviceFacts& now) {
  // An input rate change is not reported while the device has an output: with the output staying
  // at 48000, an input going from 44100 to 48000 gives 0. Gaining or losing the only stream does
  // count, since an empty rate differs from any value.
  auto rate = [](const DeviceFacts& d) -> std::optional<Float64> {
    const std::optional<StreamFormat>& stream = d.output ? d.output : d.input;
    if (!stream) return std::nullopt;
    return stream->rate;
  };
  return rate(was) != rate(now) ? kGlobalScope : 0u;
}

// Also used for fillers. The optional last field compares two sets of facts and returns the scopes
// to announce the property in; a row without it has no such test, even where its value can vary,
// as with the running state. A new row whose value follows the facts needs one to be announced
// this way.
const PropertyRow kDeviceRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, nullptr, DeviceName, Changed<&DeviceFacts::name>},
    {kAudioObjectPropertyManufacturer, kEveryScope, nullptr, Manufacturer},
    {kAudioDevicePropertyDeviceUID, kEveryScope, nullptr, DeviceUid},
    {kAudioDevicePropertyModelUID, kEveryScope, nullptr, ModelUid},
    {kAudioDevicePropertyTransportType, kEveryScope, nullptr, Transport,
     Changed<&DeviceFacts::transport>},
    {kAudioDevicePropertyDeviceIsAlive, kEveryScope, nullptr, Constant<1>},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, kEveryScope, nullptr, Constant<1>},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kEveryScope, nullptr, Constant<1>},
    {kAudioDevicePropertyDeviceIsRunning, kEveryScope, nullptr, Running},
    {kAudioDevicePropertyDeviceIsRunningSomewhere, kEveryScope, nullptr, Running},
    {kAudioDevicePropertyIsHidden, kEveryScope, nullptr, Constant<0>},
    {kAudioDevicePropertyLatency, kEveryScope, nullptr, Constant<0>},
    {kAudioDevicePropertySafetyOffset, kEveryScope, nullptr, Constant<0>},
    {kAudioDevicePropertyClockDomain, kEveryScope, nullptr, Constant<0>},
    {kAudioDevicePropertyStreams, kEveryScope, nullptr, DeviceStreams, StreamsChanged},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, nullptr, DeviceStreams},
    {kAudioObjectPropertyControlList, kEveryScope, nullptr, EmptyList},
    {kAudioDevicePropertyRelatedDevices, kEveryScope, nullptr, RelatedDevices},
    {kAudioDevicePropertyNominalSampleRate, kEveryScope, nullptr, NominalRate, RateChanged},
    {kAudioDevicePropertyAvailableNominalSampleRates, kEveryScope, nullptr, AvailableRates},
    {kAudioDevicePropertyBufferFrameSize, kEveryScope, nullptr, BufferFrames,
     Changed<&DeviceFacts::buffer_frames>},
    {kAudioDevicePropertyBufferFrameSizeRange, kEveryScope, nullptr, BufferFrameRange},
    {kAudioDevicePropertyStreamFormat, kEveryScope, nullptr, DeviceFormat, StreamsChanged},
    {kAudioDevicePropertyStreamConfiguration, kEveryScope, nullptr, DeviceConfiguration},
    {kAudioDevicePropertyPreferredChannelsForStereo, kEveryScope, nullptr, StereoChannels},
};

// Streams of devices and of aggregate devices.

struct StreamOf {
  // Empty when the aggregate's tap is gone or has no format, or when the device has no stream in
  // this direction.
  std::optional<StreamFormat> format;
  AudioObjectID owner = 0;
  bool input = false;
};

StreamOf Stream(Model& model, const Query& q) {
  StreamOf stream;
  if (q.ref.kind == ObjectKind::kAggregateStream) {
    // The stream of an aggregate is tied to it by object id, where a device's stream is tied by
    // UID.
    const AggregateRecord& aggregate = model.aggregates()[q.ref.owner];
    // The aggregate may have no tap, or one no longer in the model. The format then stays empty
    // and format queries fail, while the owner and direction still answer.
    if (auto tap = model.taps().find(aggregate.tap); tap != model.taps().end())
      stream.format = model.TapFormatOf(tap->second);
    stream.owner = q.ref.owner;
    stream.input = true;
  } else {
    const DeviceFacts& device = *q.facts.FindDevice(q.ref.uid);
    stream.format = q.ref.input ? device.input : device.output;
    // DeviceId gives the same id at each call, so the owner matches the id the device is known by
    // elsewhere.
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
  // Follows the direction alone, so an aggregate's stream of tapped sound also reports a
  // microphone.
  a.Put(UInt32{Stream(model, q).input ? kAudioStreamTerminalTypeMicrophone
                                      : kAudioStreamTerminalTypeSpeaker});
}

// Answers both the virtual and the physical format, so a caller sees no conversion between the
// two.
void StreamFormatOf(Model& model, const Query& q, Answer& a) {
  PutFormat(Stream(model, q).format, kAudioHardwareUnspecifiedError, a);
}

void AvailableFormats(Model& model, const Query& q, Answer& a) {
  std::optional<StreamFormat> format = Stream(model, q).format;
  if (!format) return a.Fail(kAudioHardwareUnspecifiedError);
  // The current format is the only one on offer, with its rate as both ends of the range.
  a.PutList(std::vector{AudioStreamRangedDescription{DescribeStream(*format),
                                                     AudioValueRange{format->rate, format->rate}}});
}

const PropertyRow kStreamRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, StreamOwner},
    {kAudioObjectPropertyName, kEveryScope, nullptr, NoName},
    {kAudioStreamPropertyIsActive, kEveryScope, nullptr, Constant<1>},
    {kAudioStreamPropertyStartingChannel, kEveryScope, nullptr, Constant<1>},
    {kAudioStreamPropertyDirection, kEveryScope, nullptr, Direction},
    {kAudioStreamPropertyTerminalType, kEveryScope, nullptr, TerminalType},
    {kAudioStreamPropertyLatency, kEveryScope, nullptr, Constant<0>},
    {kAudioStreamPropertyVirtualFormat, kEveryScope, nullptr, StreamFormatOf},
    {kAudioStreamPropertyPhysicalFormat, kEveryScope, nullptr, StreamFormatOf},
    {kAudioStreamPropertyAvailableVirtualFormats, kEveryScope, nullptr, AvailableFormats},
    {kAudioStreamPropertyAvailablePhysicalFormats, kEveryScope, nullptr, AvailableFormats},
};

// Process objects and the fillers padding their list.

const ProcessFacts* ProcessOf(const Query& q) {
  // Null both for a filler and for a process no longer in the facts. The callers answer either as
  // an idle process instead of failing: pid 0, an empty bundle id, not running, no devices.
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
  // Being in the facts is what counts as running, whether or not the process has input or output
  // going.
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
    // An empty output device means the process follows the default output. If that is empty too,
    // the list is empty. Only the output side is considered, even for a process that is running
    // input.
    const std::string& uid =
        process->output_device.empty() ? q.facts.default_output : process->output_device;
    if (!uid.empty()) devices.push_back(model.table().DeviceId(uid));
  }
  a.PutList(devices);
}

const PropertyRow kProcessRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, nullptr, NoName},
    {kAudioProcessPropertyPID, kEveryScope, nullptr, Pid},
    {kAudioProcessPropertyBundleID, kEveryScope, nullptr, BundleId},
    {kAudioProcessPropertyIsRunning, kEveryScope, nullptr, ProcessRunning},
    {kAudioProcessPropertyIsRunningOutput, kEveryScope, nullptr, RunningOutput},
    {kAudioProcessPropertyIsRunningInput, kEveryScope, nullptr, RunningInput},
    {kAudioProcessPropertyDevices, kEveryScope, nullptr, ProcessDevices},
};

// Process taps.

const TapRecord& TapOf(Model& model, const Query& q) {
  // The object must be a tap the model still holds, since indexing a map with an id it lacks would
  // add a blank record.
  return model.taps()[q.object];
}

void TapName(Model& model, const Query& q, Answer& a) {
  a.PutString(TapOf(model, q).name);
}

void TapUid(Model& model, const Query& q, Answer& a) {
  a.PutString(TapOf(model, q).uuid);
}

// The one setter in these tables. It gets the object id and the raw data instead of a query, and
// the model decides the outcome.
OSStatus SetTapDescription(Model& model, AudioObjectID tap, UInt32 size, const void* data) {
  return model.SetTapDescriptionLocked(tap, size, data);
}

void TapDescriptionValue(Model& model, const Query& q, Answer& a) {
  CATapDescription* native = TapOf(model, q).description->native();
  // The bytes hold the pointer itself, which gives the answer its size. Setting the object as well
  // is what gets the caller a reference of its own; without it, the caller's release would use up
  // the one the tap's record relies on.
  a.Put(static_cast<const void*>(native));
  a.object = native;
}

void TapStreamFormat(Model& model, const Query& q, Answer& a) {
  // Fails whatever kind of query reaches this row, unlike the process list's switch, which spares
  // those that do not read.
  if (auto fault = model.switches().Check("tapFormat")) return a.Fail(*fault);
  // No format: the tapped device is gone.
  PutFormat(model.TapFormatOf(TapOf(model, q)), kAudioHardwareBadDeviceError, a);
}

const PropertyRow kTapRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, nullptr, TapName},
    {kAudioTapPropertyUID, kEveryScope, nullptr, TapUid},
    {kAudioTapPropertyDescription, kEveryScope, SetTapDescription, TapDescriptionValue},
    {kAudioTapPropertyFormat, kEveryScope, nullptr, TapStreamFormat},
};

// Aggregate devices (around one tap at most).

const AggregateRecord& AggregateOf(Model& model, const Query& q) {
  return model.aggregates()[q.object];
}

// Null when the aggregate was made without a tap or its tap is no longer in the model, so callers
// must test it.
const TapRecord* AggregateTap(Model& model, const Query& q) {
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
  // The stream is listed only while the tap has a format, so it leaves the list when the tapped
  // device goes, although its id stays in the aggregate's record.
  if (AggregateFormat(model, q) && !q.OutputScope()) ids.push_back(AggregateOf(model, q).stream);
  a.PutList(ids);
}

void AggregateTaps(Model& model, const Query& q, Answer& a) {
  AudioObjectID tap = AggregateOf(model, q).tap;
  // The braces build a list of one id; parentheses would make a list of that many zeros.
  a.PutList(tap != 0 ? std::vector{tap} : std::vector<AudioObjectID>{});
}

void AggregateRate(Model& model, const Query& q, Answer& a) {
  std::optional<StreamFormat> format = AggregateFormat(model, q);
  // A missing rate is an unspecified error, whereas a missing stream format is reported as an
  // unknown property.
  if (!format) return a.Fail(kAudioHardwareUnspecifiedError);
  a.Put(Float64{format->rate});
}

void AggregateStreamFormat(Model& model, const Query& q, Answer& a) {
  PutFormat(AggregateFormat(model, q), kAudioHardwareUnknownPropertyError, a);
}

void AggregateConfiguration(Model& model, const Query& q, Answer& a) {
  // The output scope answers zero buffers, as does an aggregate without a format; the other scopes
  // describe the tapped stream.
  PutStreamConfiguration(q.OutputScope() ? std::nullopt : AggregateFormat(model, q), a);
}

void AggregateBufferFrames(Model& model, const Query& q, Answer& a) {
  // What each IO cycle delivers: the tapped device's buffer size.
  const TapRecord* tap = AggregateTap(model, q);
  // Without a tap this falls back to the default buffer size of DeviceFacts, so it answers even
  // where the rate fails.
  a.Put(tap != nullptr ? model.TapBufferFramesOf(*tap) : DeviceFacts{}.buffer_frames);
}

const PropertyRow kAggregateRows[] = {
    {kAudioObjectPropertyOwner, kEveryScope, nullptr, OwnedBySystem},
    {kAudioObjectPropertyName, kEveryScope, nullptr, AggregateName},
    {kAudioDevicePropertyDeviceUID, kEveryScope, nullptr, AggregateUid},
    {kAudioDevicePropertyTransportType, kEveryScope, nullptr,
     Constant<kAudioDeviceTransportTypeAggregate>},
    {kAudioDevicePropertyDeviceIsAlive, kEveryScope, nullptr, Constant<1>},
    {kAudioDevicePropertyDeviceIsRunning, kEveryScope, nullptr, Running},
    {kAudioDevicePropertyStreams, kEveryScope, nullptr, AggregateStreams},
    {kAudioObjectPropertyOwnedObjects, kEveryScope, nullptr, AggregateStreams},
    {kAudioAggregateDevicePropertyTapList, kEveryScope, nullptr, AggregateTaps},
    {kAudioAggregateDevicePropertySubTapList, kEveryScope, nullptr, AggregateTaps},
    {kAudioAggregateDevicePropertyFullSubDeviceList, kEveryScope, nullptr, EmptyList},
    {kAudioAggregateDevicePropertyActiveSubDeviceList, kEveryScope, nullptr, EmptyList},
    {kAudioDevicePropertyNominalSampleRate, kEveryScope, nullptr, AggregateRate},
    // Its one stream is an input.
    {kAudioDevicePropertyStreamFormat, kEveryScope & ~kOutputScope, nullptr, AggregateStreamFormat},
    {kAudioDevicePropertyStreamConfiguration, kEveryScope, nullptr, AggregateConfiguration},
    {kAudioDevicePropertyBufferFrameSize, kEveryScope, nullptr, AggregateBufferFrames},
};

// A filler has the same classes and rows as the kind it pads, so its class does not tell it apart.
// The system entry must stay first because KindTable falls back to it, and each new kind needs an
// entry here.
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
    {kAudioObjectPropertyBaseClass, kEveryScope, nullptr, BaseClass},
    {kAudioObjectPropertyClass, kEveryScope, nullptr, Class},
};

// Turns a scope into a single bit, so that a row can state the scopes it answers in as one mask.
unsigned ScopeOf(AudioObjectPropertyScope scope) {
  switch (scope) {
    case kAudioObjectPropertyScopeGlobal:
      return kGlobalScope;
    case kAudioObjectPropertyScopeInput:
      return kInputScope;
    case kAudioObjectPropertyScopeOutput:
      return kOutputScope;
    default:
      // The wildcard and any scope not named above share this bit, so a row answers them only if
      // its mask includes it.
      return kOtherScopes;
  }
}

const PropertyRow* FindRow(std::span<const PropertyRow> rows,
                           const AudioObjectPropertyAddress& address) {
  // The address's element is not compared, so a property answers alike for every element.
  for (const PropertyRow& row : rows)
    if (row.selector == address.mSelector && (row.scopes & ScopeOf(address.mScope)) != 0)
      return &row;
  return nullptr;
}

}  // namespace

const ObjectKindTable& KindTable(ObjectKind kind) {
  for (const ObjectKindTable& table : kKinds)
    if (table.kind == kind) return table;
  // A kind without an entry gets the system object's table, so the returned reference is always
  // valid.
  return kKinds[0];
}

const PropertyRow* FindProperty(ObjectKind kind, const AudioObjectPropertyAddress& address) {
  // The common rows come first, so a row for the class or base class in a kind's own table would
  // never be reached.
  if (const PropertyRow* common = FindRow(kCommonRows, address)) return common;
  // Null means the kind lacks the property in this scope. An aggregate's stream format in the
  // output scope is such a case: its selector matches, but its mask leaves out that bit.
  return FindRow(KindTable(kind).rows, address);
}

}  // namespace kestrune::platform
