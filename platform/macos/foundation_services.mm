// Process information and the main run loop on Foundation and Core Foundation.
#include <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#include <kestrune_platform/process_info.h>
#include <kestrune_platform/run_loop.h>
#include <pthread.h>

#include <thread>

namespace kestrune::platform {

std::optional<OperatingSystemVersion> ProcessInfo::CurrentOperatingSystemVersion() {
  const NSOperatingSystemVersion version = NSProcessInfo.processInfo.operatingSystemVersion;
  return OperatingSystemVersion{version.majorVersion, version.minorVersion, version.patchVersion};
}

bool ProcessInfo::IsOperatingSystemAtLeastVersion(const OperatingSystemVersion& wanted) {
  return [NSProcessInfo.processInfo
      isOperatingSystemAtLeastVersion:{wanted.majorVersion, wanted.minorVersion,
                                       wanted.patchVersion}];
}

void RunLoop::RunMainUntil(std::chrono::steady_clock::time_point deadline) {
  // Only the main thread runs the main run loop; elsewhere this only passes the time.
  if (pthread_main_np() == 0) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  for (;;) {
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) return;
    // With nothing scheduled on it the loop returns at once: the rest of the time just passes.
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, left.count(), false) == kCFRunLoopRunFinished) {
      std::this_thread::sleep_until(deadline);
      return;
    }
  }
}

}  // namespace kestrune::platform
