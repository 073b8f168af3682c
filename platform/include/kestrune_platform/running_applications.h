// The running-application list (the workspace's role on the target): applications by process
// id, with their localized names and activation policies, as the world lists them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// Values of the target's application activation policy.
enum class ApplicationActivationPolicy : long { kRegular = 0, kAccessory = 1, kProhibited = 2 };

struct RunningApplication {
  pid_t processIdentifier = 0;
  std::string localizedName;  // UTF-8
  ApplicationActivationPolicy activationPolicy = ApplicationActivationPolicy::kRegular;
  std::string bundleIdentifier;
};

class Workspace {
 public:
  // Every running application, in the world's order. Empty while the world is malformed.
  static std::vector<RunningApplication> RunningApplications();
  // The running application with that process id, if any.
  static std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(pid_t pid);
};

}  // namespace kestrune::platform
