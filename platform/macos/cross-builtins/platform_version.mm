// The availability check's run-time half (`@available`), which a Mac's toolchain takes from
// clang's Darwin builtins library. Debian's clang has no Darwin runtime, so the cross build links
// this one: the same question answered by Foundation.
#import <Foundation/Foundation.h>

#include <cstdint>

namespace {
constexpr uint32_t kPlatformMacOS = 1;  // LC_BUILD_VERSION's PLATFORM_MACOS
}

extern "C" int32_t __isPlatformVersionAtLeast(uint32_t platform, uint32_t major, uint32_t minor,
                                              uint32_t subminor) {
  if (platform != kPlatformMacOS) return 0;
  const NSOperatingSystemVersion wanted{major, minor, subminor};
  return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:wanted] ? 1 : 0;
}
