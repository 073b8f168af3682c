// The running-application list on AppKit's workspace. The workspace updates its list while the
// main run loop runs; a single application is looked up afresh by its process id.
#import <AppKit/AppKit.h>
#include <kestrune_platform/running_applications.h>

#include "framework_call.h"

namespace kestrune::platform {
namespace {

std::string Utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes != nullptr ? bytes : "";
}

RunningApplication Described(NSRunningApplication* application) {
  return RunningApplication{
      application.processIdentifier, Utf8(application.localizedName),
      static_cast<ApplicationActivationPolicy>(static_cast<long>(application.activationPolicy)),
      Utf8(application.bundleIdentifier)};
}

}  // namespace

std::vector<RunningApplication> Workspace::RunningApplications() {
  std::vector<RunningApplication> list;
  macos::Guarded("NSWorkspace runningApplications", [&] {
    for (NSRunningApplication* application in NSWorkspace.sharedWorkspace.runningApplications)
      list.push_back(Described(application));
  });
  return list;
}

std::optional<RunningApplication> Workspace::RunningApplicationWithProcessIdentifier(pid_t pid) {
  std::optional<RunningApplication> found;
  macos::Guarded("NSRunningApplication runningApplicationWithProcessIdentifier:", [&] {
    NSRunningApplication* application =
        [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
    if (application != nil) found = Described(application);
  });
  return found;
}

}  // namespace kestrune::platform
