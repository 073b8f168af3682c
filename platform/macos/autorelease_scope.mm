// Autorelease scopes on libobjc's pool calls, which every Objective-C runtime exports and no
// public header declares.
#include <kestrune_platform/autorelease_scope.h>

extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace kestrune::platform {

AutoreleaseScope::AutoreleaseScope() : pool_(objc_autoreleasePoolPush()) {}

AutoreleaseScope::~AutoreleaseScope() {
  objc_autoreleasePoolPop(pool_);
}

// The runtime keeps no such count; objects autoreleased with no scope open are drained when their
// thread ends.
uint64_t AutoreleaseScope::UnscopedObjects() {
  return 0;
}

}  // namespace kestrune::platform
