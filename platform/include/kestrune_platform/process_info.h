// Process information (the target's process-info role): the operating system's version.
#pragma once

#include <optional>

namespace kestrune::platform {

struct OperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;
};

class ProcessInfo {
 public:
  // The version, or none when process information is unavailable (world "osVersion": null, or a
  // malformed world).
  static std::optional<OperatingSystemVersion> CurrentOperatingSystemVersion();
  // False when the version is older than `version` or unavailable.
  static bool IsOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);
};

}  // namespace kestrune::platform
