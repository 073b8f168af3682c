// Running applications, process information, capture authorization and the main run loop,
// answered from the world file's settings, which every machine shares.
#include <kestrune_platform/capture_authorization.h>
#include <kestrune_platform/process_info.h>
#include <kestrune_platform/run_loop.h>
#include <kestrune_platform/running_applications.h>

#include <thread>
#include <tuple>

#include "config/platform_root.h"
#include "process/autorelease.h"

namespace kestrune::platform {

namespace {

// The list is built anew from the world on every call, so callers own what they get. The policy is
// cast by number, so both policy enums must give their cases the same values.
std::vector<RunningApplication> Listed() {
  std::vector<RunningApplication> list;
  for (const ApplicationSpec& app : ThePlatform().world().RunningApplications()) {
    list.push_back(RunningApplication{
        app.pid, app.name, static_cast<ApplicationActivationPolicy>(app.policy), app.bundle_id});
  }
  return list;
}

}  // namespace

std::vector<RunningApplication> Workspace::RunningApplications() {
  std::vector<RunningApplication> list = Listed();
  NoteAutoreleased(1 + list.size());  // the array, and each application's localized name
  return list;
}

std::optional<RunningApplication> Workspace::RunningApplicationWithProcessIdentifier(pid_t pid) {
  NoteAutoreleased();  // the application object
  // The first entry wins when two applications share a pid, which the world parser does not
  // refuse.
  for (RunningApplication& app : Listed())
    if (app.processIdentifier == pid) return app;
  return std::nullopt;
}

// Empty when the world file sets osVersion to null.
std::optional<OperatingSystemVersion> ProcessInfo::CurrentOperatingSystemVersion() {
  std::optional<OsVersion> version = ThePlatform().world().OperatingSystemVersion();
  if (!version) return std::nullopt;
  return OperatingSystemVersion{version->major, version->minor, version->patch};
}

// The tuples compare major first, then minor, then patch: 14.2.0 is at least 14.0.5 because 2
// beats 0 before the patches are looked at. An unknown version is at least nothing.
bool ProcessInfo::IsOperatingSystemAtLeastVersion(const OperatingSystemVersion& wanted) {
  std::optional<OperatingSystemVersion> current = CurrentOperatingSystemVersion();
  if (!current) return false;
  return std::tie(current->majorVersion, current->minorVersion, current->patchVersion) >=
         std::tie(wanted.majorVersion, wanted.minorVersion, wanted.patchVersion);
}

// Cast by number, so the two enums must agree case by case.
AuthorizationStatus CaptureDevice::AuthorizationStatusForAudio() {
  return static_cast<AuthorizationStatus>(ThePlatform().world().Microphone());
}

// Sleeps until the later of the deadline and now plus the world's hold. With a hold of 0 a
// deadline already past returns at once; with 500 it still blocks for half a second.
void RunLoop::RunMainUntil(std::chrono::steady_clock::time_point deadline) {
  auto held = std::chrono::steady_clock::now() +
              std::chrono::milliseconds(ThePlatform().world().RunLoopHoldMs());
  std::this_thread::sleep_until(std::max(deadline, held));
}

}  // namespace kestrune::platform
