// An autorelease scope (the target's autorelease pool). Nothing is autoreleased in the stand-in, so
// it does nothing; on the target it drains the objects made while it lived.
#pragma once

namespace kestrune::platform {

class AutoreleaseScope {
 public:
  AutoreleaseScope() = default;
  ~AutoreleaseScope() = default;
  AutoreleaseScope(const AutoreleaseScope&) = delete;
  AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;
};

}  // namespace kestrune::platform
