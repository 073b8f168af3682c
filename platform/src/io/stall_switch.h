// The world's "ioStall" switch as a device's audio thread reads it: looked up again only when the
// switches changed, so a cycle takes no lock for it.
#pragma once

#include <cstdint>

#include "faults/fault_switches.h"

namespace kestrune::platform {

// One per endpoint; audio thread only.
class StallSwitch {
 public:
  bool On() {
    const FaultSwitches& faults = TheFaultSwitches();
    if (const uint64_t version = faults.Version(); version != version_) {
      version_ = version;
      on_ = faults.Check("ioStall").has_value();
    }
    return on_;
  }

 private:
  uint64_t version_ = ~uint64_t{0};
  bool on_ = false;
};

}  // namespace kestrune::platform
