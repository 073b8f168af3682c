// Property faults: calls on one property of one object that fail on purpose, to reach a caller's
// error paths. Every property call passes through PropertyFaults::Check once.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// A fault on one property of one object: calls matching it fail with `error`.
struct PropertyFault {
  std::string object;      // "system", or a device UID; "" when `process` names the object
  pid_t process = 0;       // the audio process object of this process id (0: `object` names it)
  uint64_t from_call = 1;  // hits from the n-th call that matches it on (1: every call)
  AudioObjectPropertySelector selector = 0;
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard;
  enum class Call { kAll, kHas, kSize, kData, kSet } call = Call::kAll;
  OSStatus error = kAudioHardwareUnspecifiedError;
};

// Which property call is made. kExists asks whether the property exists on behalf of a set or
// of IsPropertySettable: no fault concerns it (a "has" fault is made for HasProperty alone).
enum class PropertyCall { kHas, kExists, kSize, kData, kSet };

// The name a fault gives an object: "system" or a device UID, or a process id.
struct FaultTarget {
  std::string name;
  pid_t process = 0;
};

class PropertyFaults {
 public:
  // The faults from now on; how many calls each has matched starts afresh.
  void Use(std::vector<PropertyFault> faults);
  // The error of the first fault that hits this call, counting the call against every fault it
  // matches up to that one.
  std::optional<OSStatus> Check(const FaultTarget& target,
                                const AudioObjectPropertyAddress& address, PropertyCall call);

 private:
  std::vector<PropertyFault> faults_;
  std::vector<uint64_t> counts_;  // calls matched so far, per fault
};

}  // namespace kestrune::platform
