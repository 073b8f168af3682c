/*
 * Counts references and builds the general CF calls on that count. The C calls abort on a null
 * reference, then turn it into an Object and use its methods, so derived classes supply their own
 * equality and hash. Release only reports that the last reference went; CFRelease does the
 * deleting.
 */
#include "cf/cf_object.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kestrune::cf {
namespace {
// Ids below 100 are reserved for the built-in CF types (see cf_types.h).
std::atomic<CFTypeID> next_type{100};
constexpr CFIndex kImmortalCount = std::numeric_limits<CFIndex>::max();

[[noreturn]] void NullObject(const char* call) {
  std::fprintf(stderr, "kestrune-platform: %s called with a null object\n", call);
  std::abort();
}
}  // namespace

void Object::Retain() {
  // Relaxed order is enough because the caller already holds a reference, so the object cannot go
  // away during the increment.
  if (!immortal_) references_.fetch_add(1, std::memory_order_relaxed);
}

bool Object::Release() {
  if (immortal_) return false;
  // fetch_sub returns the count before the decrement, so 1 means none are left. The
  // acquire-release order lets the deleting thread see what other threads wrote before their
  // releases.
  return references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

CFIndex Object::RetainCount() const {
  return immortal_ ? kImmortalCount : references_.load(std::memory_order_relaxed);
}

CFTypeID Object::RegisterType() {
  return next_type.fetch_add(1);
}

}  // namespace kestrune::cf

using kestrune::cf::Object;

extern "C" {
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = nullptr;
const CFAllocatorRef kCFAllocatorNull = nullptr;

CFTypeRef CFRetain(CFTypeRef object) {
  if (object == nullptr) kestrune::cf::NullObject("CFRetain");
  const_cast<Object*>(kestrune::cf::FromRef(object))->Retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) kestrune::cf::NullObject("CFRelease");
  auto* target = const_cast<Object*>(kestrune::cf::FromRef(object));
  if (target->Release()) delete target;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  if (object == nullptr) kestrune::cf::NullObject("CFGetRetainCount");
  return kestrune::cf::FromRef(object)->RetainCount();
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == nullptr || b == nullptr) kestrune::cf::NullObject("CFEqual");
  if (a == b) return TRUE;
  const Object* left = kestrune::cf::FromRef(a);
  const Object* right = kestrune::cf::FromRef(b);
  // Types are compared first because overrides of Equals cast the other object to their own class
  // without a check.
  return left->type() == right->type() && left->Equals(*right);
}

CFHashCode CFHash(CFTypeRef object) {
  if (object == nullptr) kestrune::cf::NullObject("CFHash");
  return kestrune::cf::FromRef(object)->Hash();
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  if (object == nullptr) kestrune::cf::NullObject("CFGetTypeID");
  return kestrune::cf::FromRef(object)->type();
}
}
