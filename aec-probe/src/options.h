// The command line: one mode option, and a process id for the six tap options.
#pragma once

#include <kestrune_platform/tap_description.h>
#include <sys/types.h>

namespace kestrune::probe {

enum class Mode {
  kCapabilities,
  kApplications,
  kRawMicrophone,
  kObservePid,
  kSourcePid,
  kCaptureAppPid,
  kSourceAppPid,
  kCaptureDefaultOutput,
  kRouteDefaultOutput,
};

struct Options {
  Mode mode = Mode::kCapabilities;
  pid_t pid = 0;  // the process id argument; 0 without one

  // Echo canceller and 16 kHz output.
  bool capture() const {
    return mode == Mode::kCaptureAppPid || mode == Mode::kCaptureDefaultOutput;
  }
  // Tap of the default output minus the process's tree and application.
  bool defaultOutput() const {
    return mode == Mode::kCaptureDefaultOutput || mode == Mode::kRouteDefaultOutput;
  }
  // Tap of every audio process of an application.
  bool application() const { return mode == Mode::kCaptureAppPid || mode == Mode::kSourceAppPid; }
  bool observe() const { return mode == Mode::kObservePid; }
  bool rawMicrophone() const { return mode == Mode::kRawMicrophone; }
  platform::TapMuteBehavior muteBehavior() const {
    return observe() || capture() ? platform::TapMuteBehavior::kUnmuted
                                  : platform::TapMuteBehavior::kMutedWhenTapped;
  }
};

// The options of `argv` (argc counts the program's name). Throws Failure
// "explicit-source-required" for a wrong count or word, "invalid-source" for a bad process id.
Options ParseCommandLine(int argc, const char* const* argv);

// A process id argument: base-10, the whole text, from 2 to 2147483647, not this process's.
// Throws Failure "invalid-source" otherwise.
pid_t ParseProcessId(const char* text);

}  // namespace kestrune::probe
