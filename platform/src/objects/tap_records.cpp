/*
 * Turns tap descriptions and aggregate dictionaries into records, and works out from a tap's
 * record and the machine's facts what the tap hears and delivers. TapRecordOf and UpdateTap copy a
 * snapshot of the description and also hold a reference to it. TapFormat and TapBufferFrames look
 * the device up through TappedDevice on each call, so a tap without a device of its own follows
 * the default output when that changes.
 */
#include "objects/tap_records.h"

#include <algorithm>

#include "cf/cf_types.h"

namespace kestrune::platform {
namespace {

// A missing key and a value of another type both come back as "", which AggregateRecordOf refuses
// for the device's UID but accepts for its name.
std::string StringValue(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  return cf::ToUtf8(static_cast<CFStringRef>(value));
}

bool TrueValue(CFTypeRef value) {
  if (value == nullptr) return false;
  if (CFGetTypeID(value) == CFBooleanGetTypeID())
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  // A flag may also be given as a number: 1 is true, 0 is false.
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    int64_t number = 0;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number) &&
           number != 0;
  }
  return false;
}

}  // namespace

TapRecord TapRecordOf(TapDescriptionObject* description) {
  TapDescriptionSnapshot given = Snapshot(*description);
  TapRecord tap;
  tap.processes = std::move(given.processes);
  tap.exclusive = given.exclusive;
  // Left empty when the description names no device; TappedDevice and TapTakes read the empty
  // string as "no particular device".
  if (given.has_device_uid) tap.device_uid = given.device_uid;
  tap.name = std::move(given.name);
  tap.uuid = std::move(given.uuid);
  tap.is_private = given.is_private;
  tap.mute = given.mute;
  tap.mono = given.mono;
  tap.mixdown = given.mixdown;
  // The record's pointer is a plain one, so this reference must be released by hand, as UpdateTap
  // does when it replaces the description. Copying a record does not retain again.
  CFRetain(description->native());
  tap.description = description;
  return tap;
}

// Both outputs are written only on success; a refused description leaves them as they were.
OSStatus AggregateRecordOf(CFDictionaryRef description, AggregateRecord* out_record,
                           std::vector<std::string>* out_tap_uids) {
  if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID())
    return kAudioHardwareIllegalOperationError;
  AggregateRecord aggregate;
  aggregate.uid =
      StringValue(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceUIDKey)));
  aggregate.name =
      StringValue(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceNameKey)));
  aggregate.is_private =
      TrueValue(CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceIsPrivateKey)));
  if (aggregate.uid.empty()) return kAudioHardwareIllegalOperationError;
  std::vector<std::string> tap_uids;
  CFTypeRef taps = CFDictionaryGetValue(description, CFSTR(kAudioAggregateDeviceTapListKey));
  if (taps != nullptr) {
    if (CFGetTypeID(taps) != CFArrayGetTypeID()) return kAudioHardwareIllegalOperationError;
    auto list = static_cast<CFArrayRef>(taps);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      CFTypeRef entry = CFArrayGetValueAtIndex(list, i);
      if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) return kAudioHardwareIllegalOperationError;
      tap_uids.push_back(StringValue(
          CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR(kAudioSubTapUIDKey))));
    }
  }
  if (tap_uids.size() > 1) return kAudioHardwareUnsupportedOperationError;  // one tap at most
  *out_record = std::move(aggregate);
  *out_tap_uids = std::move(tap_uids);
  return kAudioHardwareNoError;
}

const DeviceFacts* TappedDevice(const TapRecord& tap, const MachineFacts& facts) {
  return facts.FindDevice(tap.device_uid.empty() ? facts.default_output : tap.device_uid);
}

bool TapTakes(const TapRecord& tap, bool plays_on_tapped_device, AudioObjectID process) {
  if (!tap.device_uid.empty() && !plays_on_tapped_device) return false;
  const auto& listed = tap.processes;
  const bool named = process != kAudioObjectUnknown &&
                     std::find(listed.begin(), listed.end(), process) != listed.end();
  // With `exclusive` false a listed process is taken; with it true an unlisted one is. An unknown
  // process is never `named`, so only an exclusive tap takes it.
  return named != tap.exclusive;
}

std::optional<StreamFormat> TapFormat(const TapRecord& tap, const MachineFacts& facts) {
  const DeviceFacts* device = TappedDevice(tap, facts);
  if (device == nullptr || !device->output) return std::nullopt;
  // A format given in the device's facts wins over the tap's own mono and mixdown settings.
  if (device->tap_format) return device->tap_format;
  StreamFormat format = *device->output;
  format.sample = SampleFormat::kFloat32;  // taps deliver floats whatever the device uses
  // For a six-channel output, a mono tap delivers 1 channel, a mixdown tap without a device 2, and
  // a mixdown tap made for that device all 6.
  if (tap.mono)
    format.channels = 1;
  else if (tap.device_uid.empty() && tap.mixdown)
    format.channels = 2;
  return format;
}

UInt32 TapBufferFrames(const TapRecord& tap, const MachineFacts& facts) {
  const DeviceFacts* device = TappedDevice(tap, facts);
  return device != nullptr ? device->buffer_frames : DeviceFacts{}.buffer_frames;
}

// Besides the device, the record's name and UUID stay as they were first given.
void UpdateTap(TapRecord& tap, TapDescriptionObject* description) {
  TapDescriptionSnapshot update = Snapshot(*description);
  tap.processes = std::move(update.processes);
  tap.exclusive = update.exclusive;
  tap.mute = update.mute;
  tap.is_private = update.is_private;
  tap.mono = update.mono;
  tap.mixdown = update.mixdown;
  // Retain comes before release because both may be the same object, which releasing first could
  // destroy.
  CFRetain(description->native());
  CFRelease(tap.description->native());
  tap.description = description;
}

}  // namespace kestrune::platform
