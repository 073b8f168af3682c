// An autorelease scope (the target's autorelease pool): per thread, nested. On the target it
// drains the objects autoreleased while it was the innermost scope of its thread. The stand-in
// keeps no objects; it counts the ones the target would autorelease with no scope open, which
// pile up there until their thread ends.
#pragma once

#include <cstdint>

namespace kestrune::platform {

class AutoreleaseScope {
 public:
  AutoreleaseScope();
  ~AutoreleaseScope();
  AutoreleaseScope(const AutoreleaseScope&) = delete;
  AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;

  // For tests: how many objects, in this process so far, were autoreleased on a thread that had
  // no scope open.
  static uint64_t UnscopedObjects();

 private:
  [[maybe_unused]] void* pool_ = nullptr;  // the target's pool token; the stand-in keeps none
};

}  // namespace kestrune::platform
