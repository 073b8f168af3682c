// Microphone authorization (the target's capture-device role), as the world grants it.
#pragma once

namespace kestrune::platform {

// Values of the target's authorization status.
enum class AuthorizationStatus : long {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3,
};

class CaptureDevice {
 public:
  // The status for audio capture; not determined while the world is malformed.
  static AuthorizationStatus AuthorizationStatusForAudio();
};

}  // namespace kestrune::platform
