// The object behind every CFTypeRef. Platform classes that the target gives CF semantics (tap
// descriptions, and later engine objects) derive from it, so CFRetain, CFRelease, CFEqual and
// CFGetRetainCount work on them as on any CF object.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>

namespace kestrune::cf {

class Object {
 public:
  // A new object holds one reference, owned by its creator.
  explicit Object(CFTypeID type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID type() const { return type_; }

  // Same type is checked by CFEqual before this is called. Default: identity.
  virtual bool Equals(const Object& other) const { return this == &other; }
  virtual CFHashCode Hash() const { return reinterpret_cast<CFHashCode>(this); }

  void Retain();
  // Returns true when this dropped the last reference (the caller then deletes).
  bool Release();
  CFIndex RetainCount() const;
  // Constant objects live for the whole process; retain and release leave them alone.
  void MakeImmortal() { immortal_ = true; }

  // A new, process-unique type id for a class outside this runtime.
  static CFTypeID RegisterType();

 private:
  CFTypeID type_;
  std::atomic<CFIndex> references_{1};
  bool immortal_ = false;
};

// The object behind a reference, or null for a null reference.
inline const Object* FromRef(CFTypeRef ref) {
  return static_cast<const Object*>(ref);
}

}  // namespace kestrune::cf
