/*
 * Keeps a tap's settings in a reference-counted CF object and wraps it in a handle that C++ code
 * can copy. Copies of a handle share one object, so a change through one shows in the others.
 * Accessors take the object's mutex for each read or write, and Snapshot reads its whole set under
 * a single lock. Text is stored as UTF-8 and turned into CF strings on the way out.
 */
#include <kestrune_platform/tap_description.h>

#include <utility>

#include "cf/cf_types.h"
#include "cf/tap_description_object.h"
#include "process/autorelease.h"

namespace kestrune::platform {

// The description owns the reference that CFUUIDCreate returns. The destructor releases it without
// a null test, so uuid must always be set.
TapDescriptionObject::TapDescriptionObject() : Object(TypeID()), uuid(CFUUIDCreate(nullptr)) {}

TapDescriptionObject::~TapDescriptionObject() {
  CFRelease(uuid);
}

CFTypeID TapDescriptionObject::TypeID() {
  // A static local is initialised once even when threads race, so all descriptions share one type
  // id.
  static const CFTypeID id = Object::RegisterType();
  return id;
}

TapDescriptionObject* TapDescriptionObject::FromNative(const CATapDescription* native) {
  // The null test must come first, as CFGetTypeID aborts on null. The type test is what makes the
  // downcast below valid.
  if (native == nullptr || CFGetTypeID(native) != TypeID()) return nullptr;
  return const_cast<TapDescriptionObject*>(static_cast<const TapDescriptionObject*>(
      static_cast<const cf::Object*>(static_cast<const void*>(native))));
}

TapDescriptionSnapshot Snapshot(const TapDescriptionObject& object) {
  TapDescriptionSnapshot s;
  // One lock for all the copies keeps the values consistent with each other; separate getter calls
  // could see a change made in between.
  LockGuard lock(object.mutex);
  s.processes = object.processes;
  s.exclusive = object.exclusive;
  s.has_device_uid = object.has_device_uid;
  s.device_uid = object.device_uid;
  s.name = object.name;
  CFStringRef uuid = CFUUIDCreateString(nullptr, object.uuid);
  s.uuid = cf::ToUtf8(uuid);
  // The string was made just for this copy, so its reference is dropped once the text is taken.
  CFRelease(uuid);
  s.is_private = object.is_private;
  s.mute = static_cast<long>(object.mute_behavior);
  s.mono = object.mono;
  s.mixdown = object.mixdown;
  return s;
}

namespace {
std::string Text(CFStringRef string) {
  return cf::ToUtf8(string);
}
}  // namespace

TapDescription TapDescription::WithProcesses(const std::vector<AudioObjectID>& processes,
                                             CFStringRef device_uid, UInt32 stream) {
  NoteAutoreleased();  // the process array the target builds for the description
  TapDescription made(new TapDescriptionObject());
  {
    // Not shared yet; taken so the guarded fields are only ever written under it.
    LockGuard lock(made.object_->mutex);
    made.object_->processes = processes;
    made.object_->stream = stream;
  }
  // setDeviceUID locks the same mutex itself, which is why the block above ends first.
  made.setDeviceUID(device_uid);
  return made;
}

TapDescription TapDescription::ExcludingProcesses(const std::vector<AudioObjectID>& processes,
                                                  CFStringRef device_uid, UInt32 stream) {
  TapDescription made = WithProcesses(processes, device_uid, stream);
  // WithProcesses has let go of the lock by now, so it is taken again. Being declared after the
  // handle, the guard unlocks before the handle can be destroyed.
  LockGuard lock(made.object_->mutex);
  made.object_->exclusive = true;
  return made;
}

TapDescription TapDescription::StereoMixdownOfProcesses(
    const std::vector<AudioObjectID>& processes) {
  NoteAutoreleased();  // the process array
  TapDescription made(new TapDescriptionObject());
  LockGuard lock(made.object_->mutex);
  made.object_->processes = processes;
  return made;
}

TapDescription TapDescription::Adopting(CATapDescription* native) {
  // No retain is made here, although the handle's destructor releases once. Null or an object of
  // another type gives an empty handle.
  return TapDescription(TapDescriptionObject::FromNative(native));
}

TapDescription::TapDescription(const TapDescription& other) : object_(other.object_) {
  // Each non-empty handle accounts for one reference, which its destructor gives back.
  if (object_ != nullptr) CFRetain(object_->native());
}
TapDescription::TapDescription(TapDescription&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)) {}
TapDescription& TapDescription::operator=(TapDescription other) noexcept {
  // The parameter is already a copy or a moved value. After the swap it holds the old object and
  // releases it on return, which also makes self-assignment work.
  std::swap(object_, other.object_);
  return *this;
}
TapDescription::~TapDescription() {
  if (object_ != nullptr) CFRelease(object_->native());
}

CATapDescription* TapDescription::native() const {
  // The pointer is borrowed: no reference is added, so it must not outlive the handles and
  // references that keep the object alive.
  return object_ != nullptr ? object_->native() : nullptr;
}

// Each accessor locks the shared description; an empty handle reads as defaults and ignores sets.
#define KESTRUNE_TAP_GET(type, getter, field, fallback) \
  type TapDescription::getter() const {                 \
    if (object_ == nullptr) return fallback;            \
    LockGuard lock(object_->mutex);                     \
    return object_->field;                              \
  }
#define KESTRUNE_TAP_SET(type, setter, field) \
  void TapDescription::setter(type value) {   \
    if (object_ == nullptr) return;           \
    LockGuard lock(object_->mutex);           \
    object_->field = value;                   \
  }

// The list is copied while the lock is held, so later changes to the description do not reach the
// caller's vector.
KESTRUNE_TAP_GET(std::vector<AudioObjectID>, processes, processes, {})
KESTRUNE_TAP_GET(bool, isExclusive, exclusive, false)
KESTRUNE_TAP_SET(bool, setExclusive, exclusive)
KESTRUNE_TAP_GET(UInt32, stream, stream, 0)
KESTRUNE_TAP_SET(UInt32, setStream, stream)
KESTRUNE_TAP_GET(bool, isPrivate, is_private, false)
KESTRUNE_TAP_SET(bool, setPrivate, is_private)
KESTRUNE_TAP_GET(TapMuteBehavior, muteBehavior, mute_behavior, TapMuteBehavior::kUnmuted)
KESTRUNE_TAP_SET(TapMuteBehavior, setMuteBehavior, mute_behavior)
KESTRUNE_TAP_GET(bool, isMixdown, mixdown, true)
KESTRUNE_TAP_SET(bool, setMixdown, mixdown)
KESTRUNE_TAP_GET(bool, isMono, mono, false)
KESTRUNE_TAP_SET(bool, setMono, mono)
#undef KESTRUNE_TAP_GET
#undef KESTRUNE_TAP_SET

void TapDescription::setProcesses(const std::vector<AudioObjectID>& processes) {
  if (object_ == nullptr) return;
  NoteAutoreleased();  // the process array
  LockGuard lock(object_->mutex);
  object_->processes = processes;
}

CFStringRef TapDescription::copyDeviceUID() const {
  if (object_ == nullptr) return nullptr;
  LockGuard lock(object_->mutex);
  // Null means that no device was set, which differs from a device whose text is empty. A string
  // returned here is a new object for the caller to release.
  return object_->has_device_uid ? cf::MakeString(object_->device_uid) : nullptr;
}
void TapDescription::setDeviceUID(CFStringRef device_uid) {
  if (object_ == nullptr) return;
  std::string text = Text(device_uid);
  LockGuard lock(object_->mutex);
  // Null converts to empty text, so the flag is needed to remember the difference. The conversion
  // above is done before locking, which leaves only short assignments under the mutex.
  object_->has_device_uid = device_uid != nullptr;
  object_->device_uid = std::move(text);
}
CFStringRef TapDescription::copyName() const {
  if (object_ == nullptr) return cf::MakeString("");
  LockGuard lock(object_->mutex);
  return cf::MakeString(object_->name);
}
void TapDescription::setName(CFStringRef name) {
  if (object_ == nullptr) return;
  std::string text = Text(name);
  LockGuard lock(object_->mutex);
  object_->name = std::move(text);
}
CFUUIDRef TapDescription::copyUUID() const {
  if (object_ == nullptr) return nullptr;
  LockGuard lock(object_->mutex);
  // The retain must happen under the lock: otherwise setUUID on another thread could release the
  // last reference between the read and the retain.
  CFRetain(object_->uuid);
  return object_->uuid;
}
CFStringRef TapDescription::copyUUIDString() const {
  // Taking a reference first lets the formatting run without the lock, even if the UUID is
  // replaced meanwhile.
  CFUUIDRef uuid = copyUUID();
  if (uuid == nullptr) return nullptr;
  CFStringRef text = CFUUIDCreateString(nullptr, uuid);
  CFRelease(uuid);
  return text;
}
void TapDescription::setUUID(CFUUIDRef uuid) {
  if (object_ == nullptr || uuid == nullptr) return;
  // The new UUID is retained before the old one is released, so setting the UUID already held
  // cannot destroy it. Null was refused above because other methods use the field untested.
  CFRetain(uuid);
  CFUUIDRef old = nullptr;
  {
    LockGuard lock(object_->mutex);
    old = object_->uuid;
    object_->uuid = uuid;
  }
  // The description's reference to the old UUID ends here, outside the lock, so a deletion it
  // causes does not hold up other threads.
  CFRelease(old);
}

}  // namespace kestrune::platform
