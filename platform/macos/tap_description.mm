// The tap description role on CATapDescription, and the tap calls that take one. Both exist from
// macOS 14.2 on: the class is looked up at run time and the calls are weak imports behind an
// availability check, so a helper still starts on macOS 13 (where the probe reports the version).
// A handle holds one retained reference to the description object.
#include "kestrune_platform/tap_description.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <utility>

#include "framework_call.h"

namespace kestrune::platform {
namespace {

CATapDescription* Native(TapDescriptionObject* object) {
  return (__bridge CATapDescription*)static_cast<void*>(object);
}

NSArray<NSNumber*>* Numbers(const std::vector<AudioObjectID>& processes) {
  NSMutableArray<NSNumber*>* numbers = [NSMutableArray arrayWithCapacity:processes.size()];
  for (AudioObjectID process : processes) [numbers addObject:@(process)];
  return numbers;
}

// A new description from `make`, given the class; nil before macOS 14.2 or when the framework
// refuses.
template <typename Make>
CATapDescription* Made(const char* call, Make&& make) {
  CATapDescription* made = nil;
  if (@available(macOS 14.2, *)) {
    Class tap_class = NSClassFromString(@"CATapDescription");
    if (tap_class != nil) macos::Guarded(call, [&] { made = make([tap_class alloc]); });
  }
  if (made == nil) macos::ReportError(call, nil, 0);
  return made;
}

}  // namespace

TapDescription TapDescription::WithProcesses(const std::vector<AudioObjectID>& processes,
                                             CFStringRef device_uid, UInt32 stream) {
  CATapDescription* made = Made("CATapDescription initWithProcesses:andDeviceUID:withStream:",
                                [&](CATapDescription* blank) {
                                  return [blank initWithProcesses:Numbers(processes)
                                                     andDeviceUID:(__bridge NSString*)device_uid
                                                       withStream:stream];
                                });
  return TapDescription(static_cast<TapDescriptionObject*>((__bridge_retained void*)made));
}

TapDescription TapDescription::ExcludingProcesses(const std::vector<AudioObjectID>& processes,
                                                  CFStringRef device_uid, UInt32 stream) {
  // The 14.2 SDK has no initializer for it: the same description, marked exclusive.
  TapDescription made = WithProcesses(processes, device_uid, stream);
  made.setExclusive(true);
  return made;
}

TapDescription TapDescription::StereoMixdownOfProcesses(
    const std::vector<AudioObjectID>& processes) {
  CATapDescription* made =
      Made("CATapDescription initStereoMixdownOfProcesses:", [&](CATapDescription* blank) {
        return [blank initStereoMixdownOfProcesses:Numbers(processes)];
      });
  return TapDescription(static_cast<TapDescriptionObject*>((__bridge_retained void*)made));
}

TapDescription TapDescription::Adopting(CATapDescription* native) {
  // The caller's reference becomes the handle's: take one more for the handle, drop the caller's.
  void* held = (__bridge_retained void*)native;
  if (held != nullptr) CFRelease(held);
  return TapDescription(static_cast<TapDescriptionObject*>(held));
}

TapDescription::TapDescription(const TapDescription& other) : object_(other.object_) {
  if (object_ != nullptr) CFRetain(object_);
}
TapDescription::TapDescription(TapDescription&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)) {}
TapDescription& TapDescription::operator=(TapDescription other) noexcept {
  std::swap(object_, other.object_);
  return *this;
}
TapDescription::~TapDescription() {
  if (object_ != nullptr) CFRelease(object_);
}

CATapDescription* TapDescription::native() const {
  return Native(object_);
}

OSStatus TapDescription::CreateProcessTap(AudioObjectID* tap) const {
  if (object_ == nullptr || tap == nullptr) return kAudioHardwareIllegalOperationError;
  if (@available(macOS 14.2, *)) {
    const OSStatus status = AudioHardwareCreateProcessTap(native(), tap);
    if (status != kAudioHardwareNoError)
      macos::ReportStatus("AudioHardwareCreateProcessTap", status);
    return status;
  }
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus TapDescription::ApplyToProcessTap(AudioObjectID tap) const {
  if (object_ == nullptr) return kAudioHardwareIllegalOperationError;
  CATapDescription* description = native();
  const AudioObjectPropertyAddress address{kAudioTapPropertyDescription,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  const OSStatus status =
      AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof description, &description);
  if (status != kAudioHardwareNoError)
    macos::ReportStatus("AudioObjectSetPropertyData(kAudioTapPropertyDescription)", status);
  return status;
}

OSStatus DestroyProcessTap(AudioObjectID tap) {
  if (@available(macOS 14.2, *)) {
    const OSStatus status = AudioHardwareDestroyProcessTap(tap);
    if (status != kAudioHardwareNoError)
      macos::ReportStatus("AudioHardwareDestroyProcessTap", status);
    return status;
  }
  return kAudioHardwareUnsupportedOperationError;
}

// An empty handle reads as defaults and ignores sets: messages to nil do nothing and answer zero.
std::vector<AudioObjectID> TapDescription::processes() const {
  std::vector<AudioObjectID> list;
  for (NSNumber* process in native().processes) list.push_back(process.unsignedIntValue);
  return list;
}
void TapDescription::setProcesses(const std::vector<AudioObjectID>& processes) {
  native().processes = Numbers(processes);
}
bool TapDescription::isExclusive() const {
  return native().exclusive;
}
void TapDescription::setExclusive(bool exclusive) {
  native().exclusive = exclusive;
}
CFStringRef TapDescription::copyDeviceUID() const {
  return (__bridge_retained CFStringRef)native().deviceUID;
}
void TapDescription::setDeviceUID(CFStringRef device_uid) {
  native().deviceUID = (__bridge NSString*)device_uid;
}
UInt32 TapDescription::stream() const {
  return native().stream.unsignedIntValue;
}
void TapDescription::setStream(UInt32 stream) {
  native().stream = @(stream);
}
CFStringRef TapDescription::copyName() const {
  NSString* name = native().name;
  return (__bridge_retained CFStringRef)(name != nil ? name : @"");
}
void TapDescription::setName(CFStringRef name) {
  native().name = (__bridge NSString*)name;
}
bool TapDescription::isPrivate() const {
  return native().privateTap;
}
void TapDescription::setPrivate(bool is_private) {
  native().privateTap = is_private;
}
TapMuteBehavior TapDescription::muteBehavior() const {
  return static_cast<TapMuteBehavior>(static_cast<long>(native().muteBehavior));
}
void TapDescription::setMuteBehavior(TapMuteBehavior behavior) {
  native().muteBehavior = static_cast<CATapMuteBehavior>(static_cast<long>(behavior));
}
bool TapDescription::isMixdown() const {
  return object_ == nullptr || native().mixdown;
}
void TapDescription::setMixdown(bool mixdown) {
  native().mixdown = mixdown;
}
bool TapDescription::isMono() const {
  return native().mono;
}
void TapDescription::setMono(bool mono) {
  native().mono = mono;
}
CFUUIDRef TapDescription::copyUUID() const {
  NSUUID* uuid = native().UUID;
  if (uuid == nil) return nullptr;
  return CFUUIDCreateFromString(nullptr, (__bridge CFStringRef)uuid.UUIDString);
}
CFStringRef TapDescription::copyUUIDString() const {
  return (__bridge_retained CFStringRef)native().UUID.UUIDString;
}
void TapDescription::setUUID(CFUUIDRef uuid) {
  if (uuid == nullptr) return;
  NSString* text = CFBridgingRelease(CFUUIDCreateString(nullptr, uuid));
  native().UUID = [[NSUUID alloc] initWithUUIDString:text];
}

}  // namespace kestrune::platform
