#include <CoreAudio/CATapDescription.h>

#include "cf/cf_types.h"

namespace {
std::string Text(CFStringRef string) {
  return kestrune::cf::ToUtf8(string);
}
}  // namespace

CATapDescription::CATapDescription() : Object(TypeID()), uuid_(CFUUIDCreate(nullptr)) {}

CATapDescription::~CATapDescription() {
  CFRelease(uuid_);
}

CFTypeID CATapDescription::TypeID() {
  static const CFTypeID id = Object::RegisterType();
  return id;
}

CATapDescription* CATapDescription::CreateWithProcesses(std::vector<AudioObjectID> processes,
                                                        CFStringRef device_uid, UInt32 stream) {
  auto* made = new CATapDescription();
  made->processes_ = std::move(processes);
  made->setDeviceUID(device_uid);
  made->stream_ = stream;
  return made;
}

CATapDescription* CATapDescription::CreateExcludingProcesses(std::vector<AudioObjectID> processes,
                                                             CFStringRef device_uid,
                                                             UInt32 stream) {
  auto* made = CreateWithProcesses(std::move(processes), device_uid, stream);
  made->exclusive_ = true;
  return made;
}

CATapDescription* CATapDescription::CreateStereoMixdownOfProcesses(
    std::vector<AudioObjectID> processes) {
  auto* made = new CATapDescription();
  made->processes_ = std::move(processes);
  return made;
}

std::vector<AudioObjectID> CATapDescription::processes() const {
  std::lock_guard lock(mutex_);
  return processes_;
}
void CATapDescription::setProcesses(std::vector<AudioObjectID> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}
bool CATapDescription::isExclusive() const {
  std::lock_guard lock(mutex_);
  return exclusive_;
}
void CATapDescription::setExclusive(bool exclusive) {
  std::lock_guard lock(mutex_);
  exclusive_ = exclusive;
}
CFStringRef CATapDescription::copyDeviceUID() const {
  std::lock_guard lock(mutex_);
  return has_device_uid_ ? kestrune::cf::MakeString(device_uid_) : nullptr;
}
void CATapDescription::setDeviceUID(CFStringRef device_uid) {
  std::lock_guard lock(mutex_);
  has_device_uid_ = device_uid != nullptr;
  device_uid_ = Text(device_uid);
}
UInt32 CATapDescription::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}
void CATapDescription::setStream(UInt32 stream) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
}
CFStringRef CATapDescription::copyName() const {
  std::lock_guard lock(mutex_);
  return kestrune::cf::MakeString(name_);
}
void CATapDescription::setName(CFStringRef name) {
  std::lock_guard lock(mutex_);
  name_ = Text(name);
}
bool CATapDescription::isPrivate() const {
  std::lock_guard lock(mutex_);
  return private_;
}
void CATapDescription::setPrivate(bool is_private) {
  std::lock_guard lock(mutex_);
  private_ = is_private;
}
CATapMuteBehavior CATapDescription::muteBehavior() const {
  std::lock_guard lock(mutex_);
  return mute_behavior_;
}
void CATapDescription::setMuteBehavior(CATapMuteBehavior behavior) {
  std::lock_guard lock(mutex_);
  mute_behavior_ = behavior;
}
bool CATapDescription::isMixdown() const {
  std::lock_guard lock(mutex_);
  return mixdown_;
}
void CATapDescription::setMixdown(bool mixdown) {
  std::lock_guard lock(mutex_);
  mixdown_ = mixdown;
}
bool CATapDescription::isMono() const {
  std::lock_guard lock(mutex_);
  return mono_;
}
void CATapDescription::setMono(bool mono) {
  std::lock_guard lock(mutex_);
  mono_ = mono;
}
CFUUIDRef CATapDescription::UUID() const {
  std::lock_guard lock(mutex_);
  return uuid_;
}
void CATapDescription::setUUID(CFUUIDRef uuid) {
  if (uuid == nullptr) return;
  CFRetain(uuid);
  std::lock_guard lock(mutex_);
  CFRelease(uuid_);
  uuid_ = uuid;
}
