// The settings of a world that no machine owns: the running applications, the microphone
// permission and the OS version, in plain types every layer may speak.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::platform {

enum class ActivationPolicy { kRegular = 0, kAccessory = 1, kProhibited = 2 };

struct ApplicationSpec {
  pid_t pid = 0;
  std::string name;
  ActivationPolicy policy = ActivationPolicy::kRegular;
  std::string bundle_id;
};

enum class MicrophonePermission {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3
};

struct OsVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

}  // namespace kestrune::platform
